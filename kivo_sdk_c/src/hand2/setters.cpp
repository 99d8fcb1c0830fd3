/*
 * Turns the caller's values into one schema message and hands it to the device's typed set. The
 * uniform setter spreads its single value over all joints and goes through the per-joint setter,
 * so both apply the same checks. The count is tested before the elements, and the first bad
 * element ends the call, so later ones go unreported.
 */
#include "hand2/setters.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "kivo_core/number_text.hpp"
#include "kivo_sdk/device/kivo_hand_2/hand2_device.hpp"
#include "kivo_sdk/devices/kivo_hand_2/mit_param.hpp"

namespace kivo_sdk_c::hand2 {

namespace {

namespace schemas = kivo_core::schemas;
using kivo_sdk::device::kivo_hand_2::kHand2Joints;

// Typed as a failed Result so that callers can return it directly; 19 limits give "effort_limit
// expects 20 joints (flat-20), got 19".
kivo::Result<kivo::Unit, Hand2Error> wrong_count(const char* what, std::size_t got) {
  return kivo::err(
      Hand2Error::InvalidParameter{fmt::format("{} expects {} joints (flat-20), got {}", what, kHand2Joints, got)});
}

}  // namespace

kivo::Result<kivo::Unit, Hand2Error> set_effort_limit_all(const kivo_sdk::device::KivoDevice& device, float limit) {
  // A bad limit is copied to every joint, so the per-joint check refuses it at index 0: -1 is
  // reported as effort_limit[0].
  const std::vector<float> limits(kHand2Joints, limit);
  return set_effort_limit_per_joint(device, limits);
}

kivo::Result<kivo::Unit, Hand2Error> set_effort_limit_per_joint(const kivo_sdk::device::KivoDevice& device,
                                                                std::span<const float> limits) {
  if (limits.size() != kHand2Joints) return wrong_count("effort_limit", limits.size());
  // NaN needs the finiteness test, because NaN < 0 is false and the sign test alone would let it
  // through.
  for (std::size_t i = 0; i < limits.size(); ++i) {
    // -0.0 compares equal to 0 and passes.
    if (!std::isfinite(limits[i]) || limits[i] < 0.0f) {
      return kivo::err(Hand2Error::InvalidParameter{fmt::format(
          "effort_limit[{}] must be a non-negative finite value, got {}", i, kivo_core::plain_number(limits[i]))});
    }
  }
  schemas::EffortLimitVec value{};
  value.joints.assign(limits.begin(), limits.end());
  KIVO_TRY(device.set<schemas::EffortLimitVec>("effort_limit", std::move(value)));
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, Hand2Error> set_mit_params(const kivo_sdk::device::KivoDevice& device,
                                                    std::span<const MitPair> pairs) {
  if (pairs.size() != kHand2Joints) return wrong_count("mit_params", pairs.size());
  schemas::MitParams value{};
  for (const MitPair& p : pairs) {
    // A refused pair leaves the function here; the partly filled message is a local and is dropped
    // unsent.
    KIVO_TRY(kivo_sdk::devices::kivo_hand_2::MitParam::validate(p.kp, p.kd));
    schemas::MitParam gains{};
    gains.kp = p.kp;
    gains.kd = p.kd;
    value.joints.push_back(gains);
  }
  KIVO_TRY(device.set<schemas::MitParams>("mit_params", std::move(value)));
  return kivo::Unit{};
}

}  // namespace kivo_sdk_c::hand2
