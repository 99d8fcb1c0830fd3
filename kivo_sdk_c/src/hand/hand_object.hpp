// What the first-generation hand's C functions share: the hand behind a
// device handle, the status of a driver error, and the copies of the
// driver's joint arrays into the caller's float arrays.
#pragma once

#include <cstdint>
#include <span>

#include "kivo_core/result.hpp"
#include "kivo_hand/error/hand_error.hpp"
#include "kivo_sdk/devices/kivo_hand/composite.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c::hand {

inline constexpr std::size_t kJoints = 20;

// The composite of a device handle opened natively as a first-generation
// hand. A NULL handle fails with KIVO_ERR_INVALID_ARG and "{fn}: NULL device",
// any other device with KIVO_ERR_UNSUPPORTED and "{fn}: unsupported device for
// ZuveZave operation"; the status is the error.
kivo::Result<kivo_sdk::devices::kivo_hand::ZuveZaveComposite*, std::int32_t> hand_from_handle(const KivoDevice* dev,
                                                                                              const char* fn);

// Stores the error's text as the last error and returns its status.
std::int32_t status_from_hand_error(const ::kivo_hand::HandError& e) noexcept;

// Narrows exactly 20 values into `out`; another count fails with
// KIVO_ERR_PROTOCOL and "{fn}: expected 20 positions, got {count}", writing
// nothing.
std::int32_t copy_joint_positions(const char* fn, std::span<const double> values, float* out) noexcept;

// Narrows the 20 values into `out`.
void narrow_joints(std::span<const double, kJoints> values, float* out) noexcept;

}  // namespace kivo_sdk_c::hand
