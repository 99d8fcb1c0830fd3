// The first-generation hand's functions on a device that is not one (the
// device emulator's glove on loopback): the hand operations are refused with
// KIVO_ERR_UNSUPPORTED before anything reaches the device; the tactile
// attachment check waits one second for a status that never comes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "device/emulator.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c::testing {
namespace {

TEST(HandOnGlove, HandOperationsAreUnsupported) {
  auto sim = start_glove();
  ASSERT_TRUE(sim);
  KivoDevice* dev = connect_by_address(*sim, "hand_on_glove87");
  ASSERT_NE(dev, nullptr);
  float twenty[20], upper[20], lower[20];
  ZuveZaveJointDiagnostics diagnostics[20];
  ZuveZaveJointCommandPublisher* pub = nullptr;
  ZuveZaveRealtimeController* ctrl = nullptr;
  struct Case {
    const char* fn;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"kivo_hand_enable", [&] { return kivo_hand_enable(dev); }},
      {"kivo_hand_disable", [&] { return kivo_hand_disable(dev); }},
      {"kivo_hand_clear_all_faults", [&] { return kivo_hand_clear_all_faults(dev); }},
      {"kivo_hand_set_all_effort_limit", [&] { return kivo_hand_set_all_effort_limit(dev, 1.0f); }},
      // The device is looked at before the output.
      {"kivo_hand_get_all_effort_limit", [&] { return kivo_hand_get_all_effort_limit(dev, nullptr); }},
      {"kivo_hand_get_soft_limits", [&] { return kivo_hand_get_soft_limits(dev, upper, lower); }},
      {"kivo_hand_get_all_diagnostics", [&] { return kivo_hand_get_all_diagnostics(dev, diagnostics); }},
      {"kivo_hand_read_joint_state", [&] { return kivo_hand_read_joint_state(dev, twenty); }},
      {"kivo_hand_joint_command_publish", [&] { return kivo_hand_joint_command_publish(dev, &pub); }},
      {"kivo_hand_realtime_controller_open", [&] { return kivo_hand_realtime_controller_open(dev, 1000.0, &ctrl); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), KIVO_ERR_UNSUPPORTED) << c.fn;
    EXPECT_EQ(last_error_text(), std::string(c.fn) + ": unsupported device for ZuveZave operation");
  }
  EXPECT_EQ(pub, nullptr);
  EXPECT_EQ(ctrl, nullptr);

  // A property the glove does not have comes back as the device's answer.
  float temperature = -1.0f;
  EXPECT_LT(kivo_hand_get_temperature(dev, &temperature), 0);
  EXPECT_EQ(temperature, -1.0f);

  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << last_error_text();
  kivo_dev_release(dev);
}

// A "tactile/status" stream that never sends anything.
TEST(HandOnGlove, TactileAttachedTimesOutWithoutAStatus) {
  auto profile = kivo_devsim::load_profile(devsim_profile("glove.json"));
  ASSERT_TRUE(profile.ok());
  auto p = std::move(profile).value();
  kivo_devsim::ResourceSpec status;
  status.path = "tactile/status";
  status.access = 4;
  status.schema_id = 0x215;
  status.stream.rate_hz = 0;
  p.resources.push_back(status);
  auto sim = start_emulator(std::move(p));
  ASSERT_TRUE(sim);
  KivoDevice* dev = connect_by_address(*sim, "hand_status87");
  ASSERT_NE(dev, nullptr);
  bool attached = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kivo_hand_is_tactile_attached(dev, &attached), KIVO_ERR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(last_error_text(), "kivo_hand_is_tactile_attached: tactile_status produced no frame");
  EXPECT_TRUE(attached);  // untouched
  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << last_error_text();
  kivo_dev_release(dev);
}

}  // namespace
}  // namespace kivo_sdk_c::testing
