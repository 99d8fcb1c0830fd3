// Raw publishing on a device reached over Zenoh: the Zenoh device emulator
// (kivo-zdevsim) in a process of its own on loopback, inside a private
// network namespace, the device registered with the SDK manager; a
// subscriber of this process sees every payload the publisher sends.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "device/handle.hpp"
#include "frame/handle.hpp"
#include "kivo_client/capability/docs.hpp"
#include "kivo_client/manager/client_manager.hpp"
#include "kivo_client/stream/payload.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/manager/client_access.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/client/zdevsim_process.hpp"
#include "kivo_testing/hex.hpp"
#include "kivo_testing/sdk_c/own_manager.hpp"
#include "kivo_testing/wait.hpp"

#ifdef KIVO_ZDEVSIM

namespace kivo_sdk_c {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using kivo_testing::to_hex;

// A device with one topic that can be published and one that cannot.
std::string capability() {
  kivo_client::ZenohCapabilityResponse r;
  r.device_id = 0x0A;
  r.firmware_version = "2.6.1";
  r.serial_number = "ZP.01";
  kivo_client::ZenohCapabilityEntry pub;
  pub.path = "haptics/command";
  pub.can_pub = true;
  pub.serde_format = "postcard";
  kivo_client::ZenohCapabilityEntry get;
  get.path = "imu/rate";
  get.can_get = true;
  get.serde_format = "postcard";
  r.resources = {pub, get};
  return kivo_client::to_json(r);
}

// The emulator's device on 127.0.0.1:7447 attached by the client and
// registered with an SDK manager of the test's own; `device` is empty (and
// `error` says why) when the client could not attach.
struct ZenohRegistration {
  ZenohRegistration(const std::string& alias, const std::string& serial) {
    manager = testing::own_manager(client);
    auto shared =
        client.connect_zenoh(alias, serial, "127.0.0.1:7447", kivo_client::AttachMode::NoProbe, std::nullopt, false);
    if (!shared.ok()) {
      error = shared.error().to_string();
      return;
    }
    device = manager->register_device(alias, *shared, false, false);
  }

  kivo_client::ClientManager client;
  kivo_sdk::manager::SdkManager::Ptr manager;
  std::shared_ptr<kivo_sdk::device::KivoDevice> device;
  std::string error;
};

TEST(PubSubOverZenoh, EveryPayloadIncludingAnEmptyOneIsDelivered) {
  KIVO_IN_PRIVATE_NETWORK_WITH_ENV("KIVO_ZENOH_PROTO=tcp");
  kivo_client::testing::ZDevsim device("ZP_01", "tcp/127.0.0.1:7447");
  ASSERT_EQ(device.command("capability kind=summary " + to_hex(capability())), "ok");

  ZenohRegistration zen("zen", "ZP.01");
  ASSERT_TRUE(zen.device) << zen.error;
  auto& manager = zen.manager;
  KivoDevice* dev = box_handle<KivoDevice>(zen.device);

  std::mutex m;
  std::vector<Bytes> seen;
  auto listener = kivo_client::testing::client_session(device.endpoint());
  auto sub = listener->declare_subscriber(kivo_client::zenoh_keys::resource("ZP_01", "haptics/command"),
                                          [&](const kivo::zenoh::Sample& sample) {
                                            std::lock_guard l(m);
                                            seen.push_back(sample.payload.to_vector());
                                          });
  ASSERT_TRUE(sub.ok());

  KivoPublisher* pub = nullptr;
  ASSERT_EQ(kivo_pub_open(dev, "haptics/command", &pub), KIVO_OK) << kivo_last_error();
  const std::uint8_t first[] = {1, 2, 3};
  const std::uint8_t second[] = {0xFF};
  EXPECT_EQ(kivo_pub_send(pub, first, sizeof first), KIVO_OK) << kivo_last_error();
  EXPECT_EQ(kivo_pub_send(pub, nullptr, 0), KIVO_OK) << kivo_last_error();
  EXPECT_EQ(kivo_pub_send(pub, second, sizeof second), KIVO_OK) << kivo_last_error();
  EXPECT_EQ(kivo_pub_send(pub, nullptr, 2), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_pub_send: NULL buf with nonzero len");
  ASSERT_TRUE(kivo_testing::wait_until(
      [&] {
        std::lock_guard l(m);
        return seen.size() >= 3;
      },
      30s));
  {
    std::lock_guard l(m);
    EXPECT_EQ(seen, (std::vector<Bytes>{{1, 2, 3}, {}, {0xFF}}));
  }
  // A topic without publish access is refused.
  KivoPublisher* refused = nullptr;
  EXPECT_EQ(kivo_pub_open(dev, "imu/rate", &refused), KIVO_ERR_UNSUPPORTED);
  EXPECT_EQ(refused, nullptr);

  kivo_pub_close(pub);
  release_handle(dev);
  (void)manager->disconnect("zen", kivo_sdk::manager::DisconnectReason::UserInitiated);
}

// A hand whose joint commands others publish: the SDK observes them by type.
std::string commanded_hand_capability() {
  kivo_client::ZenohCapabilityResponse r;
  r.device_id = 0x0B;
  r.firmware_version = "2.6.1";
  r.serial_number = "ZP.02";
  kivo_client::ZenohCapabilityEntry cmd;
  cmd.path = "joint_command";
  cmd.schema_id = kivo_core::schema_id_of<kivo_core::schemas::JointCommandFrame>;
  cmd.can_pub = true;
  cmd.serde_format = "postcard";
  r.resources = {cmd};
  return kivo_client::to_json(r);
}

// A second client publishes joint commands on the device's key; the SDK's
// typed observation yields each of them in order, and once the device is
// gone an observation is refused as disconnected.
TEST(ObservePublishedOverZenoh, ASecondClientsCommandsArriveTypedAndInOrder) {
  KIVO_IN_PRIVATE_NETWORK_WITH_ENV("KIVO_ZENOH_PROTO=tcp");
  using kivo_core::schemas::JointCommandFrame;
  kivo_client::testing::ZDevsim device("ZP_02", "tcp/127.0.0.1:7447");
  ASSERT_EQ(device.command("capability kind=summary " + to_hex(commanded_hand_capability())), "ok");

  ZenohRegistration zen("cmdhand", "ZP.02");
  ASSERT_TRUE(zen.device) << zen.error;
  auto& manager = zen.manager;
  auto dev = zen.device;

  auto stream = dev->observe_published<JointCommandFrame>("joint_command");
  ASSERT_TRUE(stream.ok()) << stream.error().to_string();

  auto other = kivo_client::testing::client_session(device.endpoint());
  const std::string key = kivo_client::zenoh_keys::resource("ZP_02", "joint_command");
  auto frame = [](std::uint32_t seq) {
    JointCommandFrame f;
    f.seq = seq;
    return *kivo_client::stream::encode_payload(f, kivo_client::DataFormat::Postcard);
  };
  // The subscription reaches the other client after a while: until the first
  // command is seen, it is sent again.
  std::vector<std::uint32_t> got;
  auto drain = [&] {
    for (auto m = stream->try_recv(); m.ok(); m = stream->try_recv()) got.push_back(m->seq);
  };
  ASSERT_TRUE(kivo_testing::wait_until(
      [&] {
        if (!other->put(key, frame(1)).ok()) return false;
        drain();
        return !got.empty();
      },
      30s));
  got.clear();
  for (std::uint32_t seq = 10; seq < 20; ++seq) ASSERT_TRUE(other->put(key, frame(seq)).ok());
  ASSERT_TRUE(kivo_testing::wait_until(
      [&] {
        drain();
        return !got.empty() && got.back() == 19;
      },
      30s));
  std::erase(got, 1u);  // repeats of the first command still in flight
  EXPECT_EQ(got, (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));

  ASSERT_TRUE(manager->disconnect("cmdhand", kivo_sdk::manager::DisconnectReason::UserInitiated).ok());
  const auto after = dev->observe_published<JointCommandFrame>("joint_command");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), "Device disconnected");
}

}  // namespace
}  // namespace kivo_sdk_c

#endif  // KIVO_ZDEVSIM
