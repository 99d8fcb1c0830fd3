// A fresh manager over scripted services, with a runtime for its tasks and a
// temporary home for the devices' parameter stores.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "kivo_testing/sdk/manager_fakes.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "support/memory_hub.hpp"

namespace kivo_sdk::manager::testing {

// Holds the fakes that the manager is built from, so a test can script them before or after the
// manager exists and read their records afterwards. Managers made by one test share them, and
// their records add up.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : runtime_(kivo::rt::Runtime::multi_thread({.thread_name = "manager-test", .worker_threads = 2}).value()),
        client_(std::make_shared<ScriptedClient>()),
        hub_(std::make_shared<kivo_sdk::testing::MemoryHub>()),
        hands_(std::make_shared<FakeHandDriver>()),
        telemetry_(std::make_shared<RecordingTelemetry>()),
        sharing_(std::make_shared<FakeSharing>(runtime_.handle())) {}

  SdkManager::Ptr make_manager(bool with_sharing = false) {
    ManagerServices s;
    s.client = client_;
    s.hub = hub_;
    s.hands = hands_;
    s.telemetry = telemetry_;
    s.sharing = with_sharing ? std::shared_ptr<DeviceSharing>(sharing_) : no_device_sharing();
    s.events_runtime = runtime_.handle();
    return SdkManager::create(std::move(s));
  }

  // A client device in front of a scripted in-process hand.
  static SharedDevice hand_device(std::string sn) {
    // hand_client wants a place to give back the scripted hand. It is dropped here, since these
    // tests need only the client device.
    kivo_sdk::testing::ScriptedHand* hand = nullptr;
    return kivo_sdk::testing::hand_client(hand, {}, std::move(sn));
  }

  // Declared first, so the temporary home is in place before the other members are built and goes
  // away after them.
  kivo_sdk::testing::TempHome home_;
  // Must stay above sharing_, whose constructor takes this runtime's handle.
  kivo::rt::Runtime runtime_;
  std::shared_ptr<ScriptedClient> client_;
  std::shared_ptr<kivo_sdk::testing::MemoryHub> hub_;
  std::shared_ptr<FakeHandDriver> hands_;
  std::shared_ptr<RecordingTelemetry> telemetry_;
  std::shared_ptr<FakeSharing> sharing_;
};

// Fills in only the three fields the connect tests look at; the rest keep their defaults.
inline DiscoveredDevice discovered(std::string address, std::string sn, kivo_client::TransportKind kind) {
  DiscoveredDevice d;
  d.address = std::move(address);
  d.serial_number = std::move(sn);
  d.kind = kind;
  return d;
}

}  // namespace kivo_sdk::manager::testing
