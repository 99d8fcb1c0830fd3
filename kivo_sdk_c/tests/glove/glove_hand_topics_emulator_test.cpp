// The glove's hand topics on the device emulator (glove profile), through the
// C subscription functions: hand_skeleton subscribed alone starts
// hand_joint_angles below it, and both deliver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "device/emulator.hpp"
#include "device/handle.hpp"
#include "frame/handle.hpp"
#include "kivo_client/manager/client_manager.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/manager/client_access.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/emulator.hpp"
#include "kivo_testing/sdk/scripted_ik.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk_c {
namespace glove_hand_topics_emulator_test {

using namespace std::chrono_literals;
namespace manager = kivo_sdk::manager;

template <class T>
struct Decoded {
  std::mutex m;
  std::vector<T> messages;
  static void callback(std::uint8_t status, const std::uint8_t* data, std::size_t len, std::uint64_t, std::uint64_t,
                       void* user) {
    if (status != KIVO_SUB_MESSAGE) return;
    auto* r = static_cast<Decoded*>(user);
    auto decoded = kivo_core::codec::decode_postcard<T>({data, len});
    if (!decoded.ok()) return;
    std::lock_guard l(r->m);
    r->messages.push_back(std::move(decoded).value());
  }
  std::size_t count() {
    std::lock_guard l(m);
    return messages.size();
  }
  T at(std::size_t i) {
    std::lock_guard l(m);
    return messages.at(i);
  }
};

// The emulator's glove (glove profile) connected through an SDK manager of
// the test's own, with the IK double.
class GloveHandTopicsOnEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    auto profile = kivo_devsim::load_profile(std::filesystem::path(KIVO_DEVSIM_PROFILES) / "glove.json");
    ASSERT_TRUE(profile.ok()) << profile.error();
    sn = profile.value().serial_number;
    sim = kivo_testing::start_emulator(kivo_testing::emulator_options(std::move(profile).value()));
    ASSERT_NE(sim, nullptr);
    manager::ManagerServices s;
    s.client = std::make_shared<manager::ClientManagerAccess>(client);
    s.hub = kivo_sdk::hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
    mgr = manager::SdkManager::create(std::move(s));
    mgr->start();
    manager::ConnectOptions c;
    c.auto_time_sync_interval.reset();
    c.share_over_zenoh = false;
    auto connected = mgr->connect(manager::ConnectTarget::address(sim->udp_endpoint()), "glove", c);
    ASSERT_TRUE(connected.ok()) << connected.error().to_string();
    dev = std::move(connected).value();
  }
  void TearDown() override {
    dev.reset();
    if (mgr) (void)mgr->disconnect("glove", manager::DisconnectReason::UserInitiated);
  }

  kivo_sdk::testing::ScriptedIk ik;
  std::string sn;
  std::unique_ptr<kivo_devsim::Device> sim;
  kivo_client::ClientManager client;
  manager::SdkManager::Ptr mgr;
  manager::SdkManager::DevicePtr dev;
};

TEST_F(GloveHandTopicsOnEmulator, SkeletonAloneStartsTheJointAnglesBelowIt) {
  KivoDevice* handle = box_handle<KivoDevice>(dev);

  Decoded<kivo_core::schemas::HandSkeleton> skeletons;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(
      kivo_sub_open(handle, "hand_skeleton", &Decoded<kivo_core::schemas::HandSkeleton>::callback, &skeletons, &sub),
      KIVO_OK)
      << kivo_last_error();
  EXPECT_TRUE(kivo_testing::wait_until([&] { return skeletons.count() >= 3; }, 30s));
  kivo_sub_close(sub);
  ASSERT_GE(skeletons.count(), 3u);
  const auto first = skeletons.at(0);
  EXPECT_EQ(first.header.frame_id, "l_wrist");  // the profile's hand side
  ASSERT_EQ(first.joints.size(), 21u);
  EXPECT_EQ(first.joints[0].name, "wrist");
  EXPECT_GT(ik.solves(), 0);

  release_handle(handle);
}

// A synthesized topic closed, its tasks gone (the fusion's outputs removed
// with the last consumer), and subscribed again: the kf_imu tasks and the
// fusion start over together and the fused fingertips come again.
TEST_F(GloveHandTopicsOnEmulator, SynthesizedTipsResumeAfterTheTopicIsSubscribedAgain) {
  auto& outputs = kivo_sdk::devices::kivo_glove::handlers::synthesized_outputs();

  // An internal topic: subscribed through the device, as the SDK's own users do.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<kivo_core::schemas::FingertipPoses> tips;
    {
      auto sub = dev->subscribe<kivo_core::schemas::FingertipPoses>("synthesized/tip_poses");
      ASSERT_TRUE(sub.ok()) << sub.error().to_string();
      EXPECT_TRUE(kivo_testing::wait_until(
          [&] {
            for (auto got = sub->try_recv(); got.ok(); got = sub->try_recv()) tips.push_back(std::move(got).value());
            return tips.size() >= 3;
          },
          30s));
    }
    ASSERT_GE(tips.size(), 3u);
    EXPECT_EQ(tips[0].poses.size(), 5u);
    EXPECT_EQ(tips[0].header.frame_id, "l_wrist");
    EXPECT_TRUE(kivo_testing::wait_until([&] { return outputs.tip_poses.get(sn) == nullptr; }, 30s));
  }
}

}  // namespace glove_hand_topics_emulator_test
}  // namespace kivo_sdk_c
