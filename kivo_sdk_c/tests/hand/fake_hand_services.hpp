// The process's SDK manager with a first-generation hand driver over
// FakeHand (and, when a test gives one, a tactile glove on a pty pair),
// installed before the manager's first use. Connecting by serial number
// finds the fake hand; the device client's network discovery is left out
// (it would broadcast), everything else goes to the process's client.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivo_client/manager/client_manager.hpp"
#include "kivo_hand/device/core/hand_session.hpp"
#include "kivo_hand/device/core/object_dictionary.hpp"
#include "kivo_hand/device/glove/tactile_glove.hpp"
#include "kivo_hand_testing/fake_hand.hpp"
#include "kivo_sdk/devices/kivo_hand/hand_ports.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/manager/client_access.hpp"
#include "kivo_sdk/manager/kivo_hand_driver.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"

namespace kivo_sdk_c::testing {

// The fake hand's serial number; a glove pairs with it when its serial
// number says right hand (fourth character 'K').
inline constexpr const char* kFakeHandSn = "ZZH0000000000087";
inline constexpr const char* kFakeGloveSn = "TGLK00000087";

// The product serial number as the hand stores it: four characters per
// part, the first in the low byte.
inline void store_product_sn(::kivo_hand::testing::FakeHand& hand, const std::string& sn) {
  for (std::uint8_t part = 0; part < ::kivo_hand::objects::kProductSerialParts; ++part) {
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      const std::size_t i = 4 * part + b;
      if (i < sn.size()) v |= std::uint32_t{static_cast<unsigned char>(sn[i])} << (8 * b);
    }
    hand.set_object({::kivo_hand::objects::kProductSerial, static_cast<std::uint8_t>(part + 1)},
                    ::kivo_hand::SdoValue::U32(v));
  }
}

// What the driver finds on the "bus": the hand the next open gets and the
// glove's serial node.
struct FakeHandBus {
  std::mutex m;
  std::shared_ptr<::kivo_hand::testing::FakeHand> hand;
  std::optional<std::string> glove_path;
};

inline FakeHandBus& fake_hand_bus() {
  static FakeHandBus bus;
  return bus;
}

// The process's client without its discovery scans.
class NoDiscoveryClient final : public kivo_sdk::manager::ClientAccess {
 public:
  NoDiscoveryClient() : real_(kivo_client::ClientManager::global()) {}
  Result<std::vector<kivo_sdk::manager::ScanRecord>> scan() override {
    return std::vector<kivo_sdk::manager::ScanRecord>{};
  }
  std::vector<kivo_client::DiscoveredDevice> discovery_scan() override { return {}; }
  Result<kivo_sdk::manager::SharedDevice> connect_discovered(const std::string& alias,
                                                             const kivo_client::DiscoveredDevice& entry,
                                                             const kivo_client::device::ConnectOptions& options,
                                                             const std::optional<std::string>& option_text,
                                                             std::uint8_t role, bool share) override {
    return real_.connect_discovered(alias, entry, options, option_text, role, share);
  }
  Result<kivo_sdk::manager::SharedDevice> connect_address(const std::string& alias, const std::string& address,
                                                          const kivo_client::device::ConnectOptions& options) override {
    return real_.connect_address(alias, address, options);
  }
  Result<kivo_sdk::manager::SharedDevice> connect_zenoh_sn(const std::string&, const std::string&) override {
    return kivo::err(kivo_client::ClientError::DeviceNotFound{});
  }
  Result<kivo_sdk::manager::SharedDevice> connect_zenoh(const std::string&, const std::string&,
                                                        const std::optional<std::string>&, std::uint8_t,
                                                        const std::optional<std::string>&, bool) override {
    return kivo::err(kivo_client::ClientError::DeviceNotFound{});
  }
  void set_zenoh_lease_ms(std::uint64_t ms) override { real_.set_zenoh_lease_ms(ms); }
  Result<kivo::Unit> register_alias(const std::string& alias, const std::string& serial_number,
                                    kivo_sdk::manager::SharedDevice device) override {
    return real_.register_alias(alias, serial_number, std::move(device));
  }
  std::vector<std::pair<std::string, kivo_sdk::manager::SharedDevice>> devices() override { return real_.devices(); }
  Result<bool> disconnect(const std::string& alias, kivo_sdk::manager::DisconnectReason reason) override {
    return real_.disconnect(alias, reason);
  }
  Result<bool> disconnect_if_same(const std::string& alias, const kivo_sdk::manager::SharedDevice& device,
                                  kivo_sdk::manager::DisconnectReason reason) override {
    return real_.disconnect_if_same(alias, device, reason);
  }
  Result<bool> remove_disconnected_device(const std::string& alias,
                                          const kivo_sdk::manager::SharedDevice& device) override {
    return real_.remove_disconnected_device(alias, device);
  }
  kivo::rt::broadcast::Receiver<kivo_sdk::manager::DeviceEvent> subscribe_events() override {
    return real_.subscribe_events();
  }

 private:
  kivo_sdk::manager::ClientManagerAccess real_;
};

inline kivo_sdk::devices::kivo_hand::HandPorts fake_hand_ports() {
  using ::kivo_hand::HandError;
  kivo_sdk::devices::kivo_hand::HandPorts ports;
  ports.list_hands = [] {
    std::vector<::kivo_hand::UsbDeviceRecord> out;
    std::lock_guard lock(fake_hand_bus().m);
    if (fake_hand_bus().hand) out.push_back({kFakeHandSn, HandError::kVendorId, HandError::kProductId, 1, 7});
    return kivo::Result<std::vector<::kivo_hand::UsbDeviceRecord>, HandError>(std::move(out));
  };
  ports.open_hand = [](std::optional<std::string_view>) {
    std::shared_ptr<::kivo_hand::testing::FakeHand> hand;
    {
      std::lock_guard lock(fake_hand_bus().m);
      hand = fake_hand_bus().hand;
    }
    using Opened = kivo::Result<std::unique_ptr<::kivo_hand::HandSession>, HandError>;
    if (!hand)
      return Opened(kivo::err(HandError(HandError::NotFound{HandError::kVendorId, HandError::kProductId, ""})));
    return ::kivo_hand::HandSession::open_on(hand);
  };
  ports.list_gloves = [] {
    std::vector<::kivo_hand::TactileGloveRecord> out;
    std::lock_guard lock(fake_hand_bus().m);
    if (fake_hand_bus().glove_path) {
      ::kivo_hand::TactileGloveRecord r;
      r.usb.serial = kFakeGloveSn;
      r.tty_path = fake_hand_bus().glove_path;
      out.push_back(std::move(r));
    }
    return kivo::Result<std::vector<::kivo_hand::TactileGloveRecord>, HandError>(std::move(out));
  };
  ports.open_glove = kivo_sdk::devices::kivo_hand::open_glove_on_node;
  return ports;
}

// Installs the services once per process, before the manager's first use.
inline void install_fake_hand_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto driver = kivo_sdk::manager::kivo_hand_driver(fake_hand_ports());
    kivo_sdk::manager::set_global_manager_services([driver] {
      kivo_sdk::manager::ManagerServices s;
      s.client = std::make_shared<NoDiscoveryClient>();
      s.hub = kivo_sdk::hub::Hub::global();
      s.hands = driver;
      s.events_runtime = kivo_sdk::runtimes::sdk_runtime();
      return s;
    });
  });
}

}  // namespace kivo_sdk_c::testing
