// The glove's computed IMU topics on the device emulator (glove
// profile, replaying its IMU files), through the C subscription functions;
// the glove's internal IMU-mount rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "device/emulator.hpp"
#include "device/handle.hpp"
#include "frame/handle.hpp"
#include "kivo_client/manager/client_manager.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/manager/client_access.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/emulator.hpp"
#include "kivo_testing/sdk_c/own_manager.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk_c {
namespace {

using kivo_testing::wait_until;
using namespace std::chrono_literals;
namespace manager = kivo_sdk::manager;

// The decoded messages of one subscription.
template <class T>
struct Received {
  // Guards messages, which the subscription callback fills while the test polls count().
  std::mutex m;
  std::vector<T> messages;
  // Atomic because it is changed and read without taking m.
  std::atomic<int> undecodable{0};

  // Static so that it fits the C function pointer; the object arrives through user and must stay
  // alive until the subscription is closed. Other statuses are ignored, and a payload that does
  // not decode is counted, so that a test can require zero of them.
  static void callback(std::uint8_t status, const std::uint8_t* data, std::size_t len, std::uint64_t, std::uint64_t,
                       void* user) {
    if (status != KIVO_SUB_MESSAGE) return;
    auto* r = static_cast<Received*>(user);
    auto decoded = kivo_core::codec::decode_postcard<T>({data, len});
    if (!decoded.ok()) {
      ++r->undecodable;
      return;
    }
    // Taken only after decoding, so a polling test waits for no more than the push.
    std::lock_guard l(r->m);
    r->messages.push_back(std::move(decoded).value());
  }
  std::size_t count() {
    std::lock_guard l(m);
    return messages.size();
  }
  // Returns a copy, since a reference could dangle once a later push_back moves the vector's
  // storage.
  T at(std::size_t i) {
    std::lock_guard l(m);
    return messages.at(i);
  }
};

class GloveTopicsOnEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    auto profile = kivo_devsim::load_profile(std::filesystem::path(KIVO_DEVSIM_PROFILES) / "glove.json");
    ASSERT_TRUE(profile.ok()) << profile.error();
    sim_ = kivo_testing::start_emulator(kivo_testing::emulator_options(std::move(profile).value()));
    ASSERT_NE(sim_, nullptr);
    manager_ = testing::own_manager(client_);
    manager_->start();
    auto dev = testing::connect_on_loopback(*manager_, *sim_, "glove");
    ASSERT_TRUE(dev.ok()) << dev.error().to_string();
    // Copied before the move below: device_ serves the C++ calls such as list_resources, while the
    // boxed handle serves the C functions.
    device_ = dev.value();
    dev_ = box_handle<KivoDevice>(std::move(dev).value());
  }
  // Both references to the device are dropped before the manager disconnects it by name. manager_
  // is still null if SetUp stopped before creating it.
  void TearDown() override {
    release_handle(dev_);
    device_.reset();
    if (manager_) (void)manager_->disconnect("glove", manager::DisconnectReason::UserInitiated);
  }

  // Members are destroyed in reverse order, so manager_ goes before the client_ it was built on,
  // and the emulator goes last.
  std::unique_ptr<kivo_devsim::Device> sim_;
  kivo_client::ClientManager client_;
  manager::SdkManager::Ptr manager_;
  std::shared_ptr<kivo_sdk::device::KivoDevice> device_;
  KivoDevice* dev_ = nullptr;
};

TEST_F(GloveTopicsOnEmulator, ImuDataDeliversFilteredReplayedSamples) {
  Received<kivo_core::schemas::ImuData> r;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "imu_data/palm", &Received<kivo_core::schemas::ImuData>::callback, &r, &sub), KIVO_OK)
      << kivo_last_error();
  ASSERT_TRUE(wait_until([&] { return r.count() >= 5; }, 30s));
  // Closed before the checks; the five reads below are within range because the wait required at
  // least five messages.
  kivo_sub_close(sub);
  EXPECT_EQ(r.undecodable, 0);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto m = r.at(i);
    EXPECT_EQ(m.header.frame_id, "imu_palm");
    EXPECT_EQ(m.orientation_covariance[0], 0.0);
    const auto& q = m.orientation;
    // The squared length of a unit quaternion is 1; a tolerance of 1e-9 on the square allows about
    // 5e-10 on the length itself.
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-9);
  }
}

TEST_F(GloveTopicsOnEmulator, InternalImuMountRowsAreReachableButNotListed) {
  // Listed with the internal rows, readable and writable by its path.
  const auto all = device_->list_resources(false, true);
  const auto row =
      std::find_if(all.begin(), all.end(), [](const auto& r) { return r.path == "imu_mount.thumb.r_dh_imu"; });
  ASSERT_NE(row, all.end());
  EXPECT_TRUE(row->can_get);
  EXPECT_TRUE(row->can_set);
  KivoParamInfo* params = nullptr;
  std::size_t n = 0;
  ASSERT_EQ(kivo_dev_list_params(dev_, &params, &n), KIVO_OK) << kivo_last_error();
  bool public_listed = false;
  for (std::size_t i = 0; i < n; ++i) {
    // A null path becomes an empty string, which matches neither check below.
    const std::string path = params[i].path ? params[i].path : "";
    // rfind with position 0 tests only the start of the path, so 0 would mean that an internal row
    // is in the public list.
    EXPECT_NE(path.rfind("imu_mount.", 0), 0u) << path;
    public_listed = public_listed || path == "calibration.hand_model_path";
  }
  kivo_param_array_free(params, n);
  // Without this, an empty list would pass the loop above.
  EXPECT_TRUE(public_listed);
}

// The frames of the typed global subscription, copied out of the callback
// (the record lives only for the call).
struct GloveFramesSeen {
  std::mutex m;
  std::vector<std::vector<std::pair<std::string, std::string>>> frames;  // (parent, child) per message

  static void callback(std::uint8_t status, const KivoFrameTransforms* msg, void* user) {
    if (status != KIVO_SUB_MESSAGE || msg == nullptr) return;
    auto* t = static_cast<GloveFramesSeen*>(user);
    std::vector<std::pair<std::string, std::string>> names;
    for (std::size_t i = 0; i < msg->transforms_len; ++i) {
      // Builds std::string copies of both names, so nothing in frames points into the record after
      // the callback returns.
      names.emplace_back(msg->transforms[i].parent_frame_id, msg->transforms[i].child_frame_id);
    }
    std::lock_guard l(t->m);
    t->frames.push_back(std::move(names));
  }
  std::size_t count() {
    std::lock_guard l(m);
    return frames.size();
  }
};

// The glove connected through the C interface, so that it is a device of the
// process's own manager, which the global subscriptions serve: "tf" is
// computed from the replayed palm orientation and reaches the typed callback.
TEST(GloveGlobalTopics, TheTypedTfSubscriptionDeliversTheGlovesFrames) {
  auto sim = testing::start_glove();
  ASSERT_NE(sim, nullptr);
  KivoDevice* dev = testing::connect_by_address(*sim, "tf-glove");
  ASSERT_NE(dev, nullptr);
  // Declared before the subscription opens and used as its user pointer, so it has to outlive the
  // kivo_sub_close below.
  GloveFramesSeen seen;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_subscribe_tf(&GloveFramesSeen::callback, &seen, &sub), KIVO_OK) << testing::last_error_text();
  ASSERT_TRUE(wait_until([&] { return seen.count() >= 3; }, 30s));
  kivo_sub_close(sub);
  {
    std::lock_guard l(seen.m);
    // Covers every message received up to the close, not just the three waited for.
    for (const auto& names : seen.frames) {
      // Fatal, because front() on an empty vector is undefined.
      ASSERT_FALSE(names.empty());
      // Looks only at the first transform, so the waist to wrist link must lead each message;
      // later transforms are left unchecked.
      EXPECT_EQ(names.front().first, "waist");
      EXPECT_EQ(names.front().second, "l_wrist");  // the profile's glove is a left hand
    }
  }
  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << testing::last_error_text();
  kivo_dev_release(dev);
}

}  // namespace
}  // namespace kivo_sdk_c
