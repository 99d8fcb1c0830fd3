// The parameters of "calibrate_imu_mount" and the plan they give: which
// targets are calibrated in which order, the gravity sign and how it was
// chosen, rho and the per-attempt timeout. Read in a fixed order; the first
// failing rule ends the operation.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/algorithms/kf_calib/identify.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {

using Target = algorithms::kf_calib::MountTarget;

inline constexpr double kMaxStepTimeoutS = 3600.0;

// "thumb", "index", "middle", "ring", "pinky" or "palm".
std::string_view target_name(Target target) noexcept;
// "imu_raw/{name}".
std::string imu_topic(Target target);
// Seconds of rest that start a recording: 3.0 for a finger, 2.0 for the palm.
double rest_target(Target target) noexcept;

// A comma-separated finger list: items trimmed, empty ones skipped, each one
// of the five names exactly, repeats ignored; the finger indices in order
// of first occurrence, or the rule's message.
kivo::Result<std::vector<std::size_t>, std::string> parse_fingers(std::string_view text);
// Finite, > 0 and <= 3600; the value or the rule's message.
kivo::Result<double, std::string> check_step_timeout(double seconds);

struct ImuMountOptions {
  std::vector<std::size_t> fingers;  // finger indices, step order
  bool palm = true;
  double rho = 0.4;
  bool right_hand = true;
  double grav_up_sign = -1.0;  // the effective sign
  std::string grav_rule;       // "override", "right: -1" or "left: +1"
  double step_timeout_s = 120.0;

  // The fingers, then the palm when asked.
  std::vector<Target> plan() const;
};

// The glove's "hand_side" value, read when the rules reach it.
using HandSideReader = std::function<kivo::Result<std::string, SdkError>()>;

// Reads and checks the parameters of `ctx` in their order; every failure is
// the operation's execute error (0x4305 for the rules, 0x4309 for the hand
// side).
kivo::Result<ImuMountOptions, SdkError> read_options(const device::ExecuteContext& ctx,
                                                     const HandSideReader& hand_side);

}  // namespace kivo_sdk::executors::calibrate_imu_mount
