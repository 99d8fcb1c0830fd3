// DeviceLogDecodeError: why a firmware ELF file gave no format table, or a
// device-log record could not be decoded. Declared once, in decode_error.def.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "kivo_core/error_def/error_value.hpp"

namespace kivo_sdk::log_decoder {

namespace decode_error {
#define KIVO_ERROR_DEF "kivo_sdk/log_decoder/decode_error.def"
#include "kivo_core/error_def/declare.inc"
#undef KIVO_ERROR_DEF
}  // namespace decode_error

class DeviceLogDecodeError : public kivo_core::error_def::ErrorValue<decode_error::Variant> {
 public:
#define KIVO_ERROR_DEF "kivo_sdk/log_decoder/decode_error.def"
#define KIVO_ERROR_NS decode_error
#define KIVO_ERROR_CLASS DeviceLogDecodeError
#include "kivo_core/error_def/aliases.inc"
#include "kivo_core/error_def/members.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

  std::string_view name() const noexcept;
  std::string to_string() const;
  std::string debug_string() const;
};

}  // namespace kivo_sdk::log_decoder

template <>
struct fmt::formatter<kivo_sdk::log_decoder::DeviceLogDecodeError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_sdk::log_decoder::DeviceLogDecodeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
