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

#define KIVO_ERROR_DEF "kivo_sdk/firmware/elf_error.def"
#define KIVO_ERROR_NS elf_error
#define KIVO_ERROR_CLASS ElfError
#include "kivo_core/error_def/type.inc"

}  // namespace kivo_sdk::firmware
