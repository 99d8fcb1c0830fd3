// The error of motion retargeting: configuration, YAML reading, robot model
// and keypoint failures, each with its fixed display text.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kivo_core/error_def/error_value.hpp"

namespace kivo_retargeting {

namespace retarget_error {
#define KIVO_ERROR_DEF "kivo_retargeting/error/retarget_error.def"
#include "kivo_core/error_def/declare.inc"
#undef KIVO_ERROR_DEF
}  // namespace retarget_error

class RetargetError : public kivo_core::error_def::ErrorValue<retarget_error::Variant> {
 public:
#define KIVO_ERROR_DEF "kivo_retargeting/error/retarget_error.def"
#define KIVO_ERROR_NS retarget_error
#define KIVO_ERROR_CLASS RetargetError
#include "kivo_core/error_def/aliases.inc"
#include "kivo_core/error_def/members.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

  std::string_view name() const noexcept;
  std::string to_string() const;
  std::string debug_string() const;
};

}  // namespace kivo_retargeting
