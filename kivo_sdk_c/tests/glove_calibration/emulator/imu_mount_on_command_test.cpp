// The IMU-mount calibration against the emulator's stock glove, connected
// through the C interface: the host raises the glove's IMU gear to 200 Hz
// (the identification pairs each EMF frame interval with IMU samples inside
// it), and a wearer follows each step's instructions, the control channel's
// `motion imu-mount SEGMENT` moving the emulated hand as the step asks.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "device/calibration_calls.hpp"
#include "device/emulator.hpp"
#include "device/handle.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_devsim/control.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/execute/feedback.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk_c::imu_mount_on_command_test {
namespace {

using testing::connect_by_address;
using testing::last_error_text;

// The mounts of the SDK's built-in left-hand defaults, row-major: the
// index IMU to its receiver, the palm IMU to the transmitter.
constexpr std::array<double, 9> kIndexRxImu{-0.9994080600184074,  0.029937769120869095, 0.01694873300012679,
                                            0.017359501447843515, 0.013514524333378825, 0.999757973382321,
                                            0.029701469319317553, 0.9994603982210142,   -0.014026229292492733};
constexpr std::array<double, 9> kPalmPlanted{-0.999725529662582,     0.023318500152054295, -0.002261170389375518,
                                             -0.0005590254839224411, 0.07274512294257951,  0.997350407118069,
                                             0.023421204738003364,   0.9970779280671734,   -0.07271212092830814};

// The wearer: at the first instruction of each step, takes up its motion.
struct Wearer {
  kivo_devsim::Device* sim = nullptr;
  std::mutex m;
  std::vector<std::string> steps;
  std::vector<std::string> refused;
  std::vector<std::string> failed;

  void on_progress(const kivo_sdk::execute::feedback::ExecuteFeedback& fb) {
    const auto state = fb.get_string("state").value_or("");
    const auto step = fb.get_string("step_name").value_or("");
    std::lock_guard l(m);
    if (state == "step_failed") failed.push_back(step + ": " + fb.get_string("message").value_or(""));
    if (state != "waiting_rest" || (!steps.empty() && steps.back() == step)) return;
    steps.push_back(step);
    const std::string line = "motion imu-mount " + step;
    const std::string reply = kivo_devsim::run_control_line(*sim, line);
    if (!reply.ends_with("OK\n")) refused.push_back(line + ": " + reply);
  }
};

TEST(ImuMountOnCommand, CalibratesAFingerAndThePalm) {
  kivo_sdk::testing::TempHome home;
  auto user = kivo_sdk::users::create_user("Wearer", std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  ASSERT_TRUE(kivo_sdk::users::make_user_current(user->user_id));
  auto sim = testing::start_glove();
  ASSERT_NE(sim, nullptr);
  KivoDevice* dev = connect_by_address(*sim, "wearer-glove");
  ASSERT_NE(dev, nullptr);

  // The 200 Hz gear, as a host asks a glove for it.
  const auto gear = kivo_core::codec::encode_postcard(std::uint16_t{200});
  ASSERT_EQ(kivo_dev_set(dev, "rate/imu_native", gear.data(), gear.size()), KIVO_OK) << last_error_text();

  Wearer wearer;
  wearer.sim = sim.get();
  auto request = kivo_sdk::device::ExecuteContext::create(device_of(dev), "calibrate_imu_mount")
                     .with_param("palm", true)
                     .with_param("step_timeout_s", 60.0)
                     .with_progress([&](const auto& fb) { wearer.on_progress(fb); });
  request.params.insert_or_assign("fingers", kivo_sdk::params::ParamValue::from_string("index"));
  auto done = kivo_sdk::runtimes::sdk_runtime().block_on(handle_object(dev).execute_with_params(std::move(request)));
  ASSERT_TRUE(done.ok()) << done.error().message;
  ASSERT_TRUE(done.value().ok()) << done.value().error().to_string();
  const auto text = done.value().value().data();
  ASSERT_TRUE(text.has_value());
  const auto summary = nlohmann::json::parse(*text);
  EXPECT_EQ(summary["steps_done"], (nlohmann::json{"index", "palm"}));
  EXPECT_EQ(summary["store_keys"],
            (nlohmann::json{"imu_mount.index.{r_dh_imu,r_rx_imu}", "imu_mount.palm.b_palm_planted"}));
  {
    std::lock_guard l(wearer.m);
    EXPECT_EQ(wearer.steps, (std::vector<std::string>{"index", "palm"}));
    EXPECT_TRUE(wearer.refused.empty()) << wearer.refused.front();
    EXPECT_TRUE(wearer.failed.empty()) << wearer.failed.front();
  }

  // The fits recover the mounts the emulator's IMUs ride on (the SDK's
  // built-in left-hand mounts), the index one from both of its axes and
  // under a gravity it can tell apart.
  const auto& index = summary["quality"]["index"];
  EXPECT_FALSE(index["rx_collapsed_fallback"].get<bool>()) << index.dump();
  EXPECT_FALSE(index["grav_weak"].get<bool>()) << index.dump();
  EXPECT_LT(index["rx_res_p90_deg"].get<double>(), 0.5) << index.dump();
  const auto& palm = summary["quality"]["palm"];
  EXPECT_LT(palm["res_p90_deg"].get<double>(), 3.0) << palm.dump();
  const auto& store = *handle_object(dev).param_store();
  for (const auto& [key, mount] :
       {std::pair{"imu_mount.index.r_rx_imu", kIndexRxImu}, std::pair{"imu_mount.palm.b_palm_planted", kPalmPlanted}}) {
    SCOPED_TRACE(key);
    const auto stored = store.get(key);
    ASSERT_TRUE(stored && stored->is_array());
    const auto& values = *stored->as_array();
    ASSERT_EQ(values.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(values[i].value<double>().value_or(99.0), mount[i], 0.03) << i;
  }

  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << last_error_text();
  kivo_dev_release(dev);
}

}  // namespace
}  // namespace kivo_sdk_c::imu_mount_on_command_test
