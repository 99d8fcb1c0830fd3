// HandError: what every public operation of the first-generation hand's USB
// driver returns. Its 16 variants, their payloads, texts and C statuses are
// declared once, in hand_error.def; each variant is a struct in
// kivo_hand::hand_error, also reachable as HandError::Name.
//
// to_string() gives the fixed text ("USB device busy (already claimed by
// another process)"), debug_string() the variant with its payload
// (`Timeout(1000)`, `NotFound { vid: 1155, pid: 8192, sn: "AB12" }`).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/error_def/error_value.hpp"
#include "kivo_hand/tactile/wire_status.hpp"

namespace kivo_hand {

#define KIVO_ERROR_DEF "kivo_hand/error/hand_error.def"
#define KIVO_ERROR_NS hand_error
#define KIVO_ERROR_CLASS HandError
#include "kivo_core/error_def/variants.inc"

class HandError : public kivo_core::error_def::ErrorValue<hand_error::Variant> {
 public:
#include "kivo_core/error_def/class_members.inc"

  // The USB ids of the first-generation hand.
  static constexpr std::uint16_t kVendorId = 0x0483;
  static constexpr std::uint16_t kProductId = 0x2000;
};

// The C interface's status code for the error (a negative KivoStatus value).
std::int32_t hand_error_status(const HandError& e) noexcept;

}  // namespace kivo_hand
