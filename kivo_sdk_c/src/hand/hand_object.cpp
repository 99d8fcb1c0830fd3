/*
 * Backs the first-generation hand's C functions. hand_from_handle turns a device handle into its
 * hand or a status already recorded through fail. Joint arrays pass through copy_joint_positions,
 * which checks their length before narrow_joints writes the caller's floats.
 */
#include "hand/hand_object.hpp"

#include <fmt/format.h>

#include "device/handle.hpp"
#include "frame/call_frame.hpp"

namespace kivo_sdk_c::hand {

using kivo_sdk::devices::kivo_hand::ZuveZaveComposite;

kivo::Result<ZuveZaveComposite*, std::int32_t> hand_from_handle(const KivoDevice* dev, const char* fn) {
  if (dev == nullptr) return kivo::err(fail(kErrInvalidArg, fmt::format("{}: NULL device", fn)));
  auto* composite = handle_object(dev).native_hand<ZuveZaveComposite>();
  if (composite == nullptr) {
    return kivo::err(
        fail(status_code(SdkStatus::ErrUnsupported), fmt::format("{}: unsupported device for ZuveZave operation", fn)));
  }
  return composite;
}

std::int32_t status_from_hand_error(const ::kivo_hand::HandError& e) noexcept {
  const std::int32_t status = ::kivo_hand::hand_error_status(e);
  try {
    return fail(status, e.to_string());
  } catch (...) {
    // Building the full text may throw, and this function is noexcept, so the error's name stands
    // in while the status stays the same.
    return fail(status, std::string(e.name()));
  }
}

std::int32_t copy_joint_positions(const char* fn, std::span<const double> values, float* out) noexcept {
  // first<kJoints>() below needs at least kJoints values, so the count is checked before the span
  // is cut.
  if (values.size() != kJoints) {
    try {
      return fail(status_code(SdkStatus::ErrProtocol),
                  fmt::format("{}: expected {} positions, got {}", fn, kJoints, values.size()));
    } catch (...) {
      return internal_fault(fn, "formatting the joint count error failed");
    }
  }
  narrow_joints(values.first<kJoints>(), out);
  return kOk;
}

void narrow_joints(std::span<const double, kJoints> values, float* out) noexcept {
  for (std::size_t i = 0; i < kJoints; ++i) out[i] = static_cast<float>(values[i]);
}

}  // namespace kivo_sdk_c::hand
