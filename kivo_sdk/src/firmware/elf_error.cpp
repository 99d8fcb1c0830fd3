#include "kivo_sdk/firmware/elf_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::firmware {
namespace elf_error {
namespace {
#define KIVO_ERROR_DEF "kivo_sdk/firmware/elf_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace elf_error

static_assert(ElfError::kVariantCount == 6, "ElfError has 6 variants in a fixed order");

std::string_view ElfError::name() const noexcept { return elf_error::name_of(variant()); }
std::string ElfError::to_string() const { return elf_error::display_of(variant()); }
std::string ElfError::debug_string() const { return elf_error::debug_of(variant()); }

}  // namespace kivo_sdk::firmware

// The members every error type shares.
namespace kivo_sdk::firmware {

#define KIVO_ERROR_DEF "kivo_sdk/firmware/elf_error.def"
#define KIVO_ERROR_NS elf_error
#define KIVO_ERROR_CLASS ElfError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_sdk::firmware
