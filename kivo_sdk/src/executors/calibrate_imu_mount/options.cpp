/*
 * Turns the parameters of an IMU mount calibration request into a checked ImuMountOptions, and
 * lists the steps those options imply. read_options goes through the parameters first, then asks
 * for the glove's hand side, then settles the gravity sign and the step timeout, and it returns at
 * the first error. Finger numbers, finger names and Target values share one numbering through the
 * name table, on which parse_fingers, target_name and plan all rely.
 */
#include "kivo_sdk/executors/calibrate_imu_mount/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "kivo_core/text/trim.hpp"
#include "kivo_sdk/execute/imu_mount_error.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {
namespace {

// The position in this array is the finger number, and it is cast to and from Target, so
// reordering the names would silently change which finger a step means.
constexpr std::array<std::string_view, 5> kFingerNames{"thumb", "index", "middle", "ring", "pinky"};

constexpr std::uint32_t kParamRule = 0x4305;
constexpr std::uint32_t kHandSide = 0x4309;

std::string finger_name_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kFingerNames.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", kFingerNames[i]);
  }
  return out + "]";
}

}  // namespace

// A value beyond the name table gives "palm", so the array is not indexed out of bounds.
std::string_view target_name(Target target) noexcept {
  const auto i = static_cast<std::size_t>(target);
  return i < kFingerNames.size() ? kFingerNames[i] : std::string_view("palm");
}

std::string imu_topic(Target target) { return fmt::format("imu_raw/{}", target_name(target)); }

double rest_target(Target target) noexcept { return target == Target::Palm ? 2.0 : 3.0; }

// Splits at commas and trims the items. Empty items are skipped, so an empty text gives an empty
// list and not an error. A repeated name keeps its first place: "ring, index,,ring" gives {3, 1}.
kivo::Result<std::vector<std::size_t>, std::string> parse_fingers(std::string_view text) {
  std::vector<std::size_t> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = kivo_core::text::trim_unicode_white_space(text.substr(0, comma));
    if (!item.empty()) {
      const auto it = std::find(kFingerNames.begin(), kFingerNames.end(), item);
      if (it == kFingerNames.end()) {
        return kivo::err(fmt::format("unknown finger '{}' (expected one of {})", item, finger_name_list()));
      }
      const auto index = static_cast<std::size_t>(it - kFingerNames.begin());
      if (std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

kivo::Result<double, std::string> check_step_timeout(double seconds) {
  // The finiteness test has to be there for NaN, which would slip through both range comparisons.
  if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > kMaxStepTimeoutS) {
    return kivo::err(fmt::format("step_timeout_s must be in (0, {}]", kMaxStepTimeoutS));
  }
  return seconds;
}

// Keeps the order in which the fingers were given and puts the palm last.
std::vector<Target> ImuMountOptions::plan() const {
  std::vector<Target> steps;
  for (const std::size_t f : fingers) steps.push_back(static_cast<Target>(f));
  if (palm) steps.push_back(Target::Palm);
  return steps;
}

kivo::Result<ImuMountOptions, SdkError> read_options(const device::ExecuteContext& ctx,
                                                     const HandSideReader& hand_side) {
  ImuMountOptions o;
  const auto param = [&](const char* name) -> const params::ParamValue* {
    const auto it = ctx.params.find(name);
    return it == ctx.params.end() ? nullptr : &it->second;
  };

  o.fingers = {0, 1, 2, 3, 4};
  // A value with no text form is passed over, which leaves all five fingers selected.
  if (const params::ParamValue* v = param("fingers")) {
    if (auto text = v->to_string()) {
      auto parsed = parse_fingers(*text);
      if (!parsed) return kivo::err(execute::imu_mount_execute_error(kParamRule, std::move(parsed).error()));
      o.fingers = std::move(parsed).value();
    }
  }
  if (const params::ParamValue* v = param("palm")) {
    if (auto flag = v->to_bool()) o.palm = *flag;
  }
  if (auto rho = ctx.numeric_param("rho")) {
    if (!std::isfinite(*rho) || *rho < 0.0 || *rho > 1.0) {
      return kivo::err(execute::imu_mount_execute_error(kParamRule, "rho must be in [0, 1]"));
    }
    o.rho = *rho;
  }
  const std::optional<double> given_sign = ctx.numeric_param("grav_up_sign");
  // The comparison is exact, so 0.99 is refused. It comes before the hand side query, so a bad
  // value fails without asking the glove.
  if (given_sign && *given_sign != 1.0 && *given_sign != -1.0) {
    return kivo::err(execute::imu_mount_execute_error(kParamRule, "grav_up_sign must be +1 or -1"));
  }

  // Needed even when grav_up_sign is given, because right_hand is set from it in both cases.
  auto side = hand_side();
  if (!side) {
    return kivo::err(execute::imu_mount_execute_error(
        kHandSide, fmt::format("failed to GET hand_side from the glove: {}", side.error().to_string())));
  }
  if (*side == "right") {
    o.right_hand = true;
  } else if (*side == "left") {
    o.right_hand = false;
  } else {
    return kivo::err(execute::imu_mount_execute_error(
        kHandSide, fmt::format("unexpected hand_side value \"{}\" (expected \"left\" or \"right\")", *side)));
  }
  if (given_sign) {
    o.grav_up_sign = *given_sign;
    o.grav_rule = "override";
  } else {
    o.grav_up_sign = o.right_hand ? -1.0 : 1.0;
    o.grav_rule = o.right_hand ? "right: -1" : "left: +1";
  }

  if (auto timeout = ctx.numeric_param("step_timeout_s")) {
    auto checked = check_step_timeout(*timeout);
    if (!checked) return kivo::err(execute::imu_mount_execute_error(kParamRule, std::move(checked).error()));
    o.step_timeout_s = *checked;
  }
  // The default has five fingers, so this takes an explicit list without names, such as ","
  // together with palm=false.
  if (o.fingers.empty() && !o.palm) {
    return kivo::err(
        execute::imu_mount_execute_error(kParamRule, "nothing to calibrate: fingers empty and palm=false"));
  }
  return o;
}

}  // namespace kivo_sdk::executors::calibrate_imu_mount
