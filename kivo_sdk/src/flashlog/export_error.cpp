/*
 * Generates the implementation of FlashLogExportError from its definition list, through an include
 * steered by three macros.
 */
#include "kivo_sdk/flashlog/export_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::flashlog {

#define KIVO_ERROR_DEF "kivo_sdk/flashlog/export_error.def"
#define KIVO_ERROR_NS export_error
#define KIVO_ERROR_CLASS FlashLogExportError
#include "kivo_core/error_def/type_impl.inc"

// Adding or removing a variant stops the build until this count is changed.
static_assert(FlashLogExportError::kVariantCount == 8);

}  // namespace kivo_sdk::flashlog
