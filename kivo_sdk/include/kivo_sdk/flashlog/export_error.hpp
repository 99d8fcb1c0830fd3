// FlashLogExportError: why an export of the second-generation hand's flash
// log failed. The variants and their display texts are declared once, in
// export_error.def.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "kivo_core/error_def/error_value.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::flashlog {

namespace export_error {
#define KIVO_ERROR_DEF "kivo_sdk/flashlog/export_error.def"
#include "kivo_core/error_def/declare.inc"
#undef KIVO_ERROR_DEF
}  // namespace export_error

class FlashLogExportError : public kivo_core::error_def::ErrorValue<export_error::Variant> {
 public:
#define KIVO_ERROR_DEF "kivo_sdk/flashlog/export_error.def"
#define KIVO_ERROR_NS export_error
#define KIVO_ERROR_CLASS FlashLogExportError
#include "kivo_core/error_def/aliases.inc"
#include "kivo_core/error_def/members.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

  // An SDK error of a device request, embedded.
  FlashLogExportError(SdkError e) : FlashLogExportError(Sdk{std::move(e)}) {}

  std::string_view name() const noexcept;
  std::string to_string() const;
  std::string debug_string() const;
};

}  // namespace kivo_sdk::flashlog

template <>
struct fmt::formatter<kivo_sdk::flashlog::FlashLogExportError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_sdk::flashlog::FlashLogExportError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
