#include "kivo_sdk/flashlog/export_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::flashlog {

namespace export_error {
namespace {
#define KIVO_ERROR_DEF "kivo_sdk/flashlog/export_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace export_error

static_assert(FlashLogExportError::kVariantCount == 8);

std::string_view FlashLogExportError::name() const noexcept { return export_error::name_of(variant()); }
std::string FlashLogExportError::to_string() const { return export_error::display_of(variant()); }
std::string FlashLogExportError::debug_string() const { return export_error::debug_of(variant()); }

}  // namespace kivo_sdk::flashlog

// The members every error type shares.
namespace kivo_sdk::flashlog {

#define KIVO_ERROR_DEF "kivo_sdk/flashlog/export_error.def"
#define KIVO_ERROR_NS export_error
#define KIVO_ERROR_CLASS FlashLogExportError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_sdk::flashlog
