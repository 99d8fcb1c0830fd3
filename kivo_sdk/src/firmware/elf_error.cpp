/*
 * Builds the implementation of ElfError from the shared include and stops compilation if its
 * number of variants changes.
 */
#include "kivo_sdk/firmware/elf_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::firmware {
#define KIVO_ERROR_DEF "kivo_sdk/firmware/elf_error.def"
#define KIVO_ERROR_NS elf_error
#define KIVO_ERROR_CLASS ElfError
#include "kivo_core/error_def/type_impl.inc"

static_assert(ElfError::kVariantCount == 6, "ElfError has 6 variants in a fixed order");

}  // namespace kivo_sdk::firmware
