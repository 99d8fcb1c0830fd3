// ElfError: why the firmware ELF manager could not supply an ELF file.
// Declared once, in elf_error.def; Network keeps the HTTP client's own words
// in its payload (shown only in the debug form).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo_core/error_def/error_value.hpp"

namespace kivo_sdk::firmware {

namespace elf_error {
#define KIVO_ERROR_DEF "kivo_sdk/firmware/elf_error.def"
#include "kivo_core/error_def/declare.inc"
#undef KIVO_ERROR_DEF
}  // namespace elf_error

class ElfError : public kivo_core::error_def::ErrorValue<elf_error::Variant> {
 public:
#define KIVO_ERROR_DEF "kivo_sdk/firmware/elf_error.def"
#define KIVO_ERROR_NS elf_error
#define KIVO_ERROR_CLASS ElfError
#include "kivo_core/error_def/aliases.inc"
#include "kivo_core/error_def/members.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

  std::string_view name() const noexcept;
  std::string to_string() const;
  std::string debug_string() const;
};

}  // namespace kivo_sdk::firmware

template <>
struct fmt::formatter<kivo_sdk::firmware::ElfError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_sdk::firmware::ElfError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
