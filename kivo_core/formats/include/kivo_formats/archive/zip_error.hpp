// ZipError: why reading or writing a zip archive failed. The variants and
// their display texts are declared once, in zip_error.def.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo_core/error_def/error_value.hpp"

namespace kivo_formats::archive {

namespace zip_error {
#define KIVO_ERROR_DEF "kivo_formats/archive/zip_error.def"
#include "kivo_core/error_def/declare.inc"
#undef KIVO_ERROR_DEF
}  // namespace zip_error

class ZipError : public kivo_core::error_def::ErrorValue<zip_error::Variant> {
 public:
#define KIVO_ERROR_DEF "kivo_formats/archive/zip_error.def"
#define KIVO_ERROR_NS zip_error
#define KIVO_ERROR_CLASS ZipError
#include "kivo_core/error_def/aliases.inc"
#include "kivo_core/error_def/members.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

  std::string_view name() const noexcept;
  std::string to_string() const;
  std::string debug_string() const;
};

}  // namespace kivo_formats::archive

template <>
struct fmt::formatter<kivo_formats::archive::ZipError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_formats::archive::ZipError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
