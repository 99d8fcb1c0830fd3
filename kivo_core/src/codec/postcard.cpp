/*
 * Turns a postcard error code into its text, with one fixed text for a code that has none in the
 * included table.
 */
#include "kivo_core/codec/postcard.hpp"

namespace kivo_core::codec {

namespace {
#define KIVO_ERROR_ENUM_TYPE PostcardError
#define KIVO_ERROR_DEF "kivo_core/codec/postcard_error.def"
#include "kivo_core/error_def/enum_texts.inc"
#undef KIVO_ERROR_DEF
#undef KIVO_ERROR_ENUM_TYPE
}  // namespace

std::string_view to_string(PostcardError e) noexcept { return text_of(e).value_or("Unknown postcard error"); }

}  // namespace kivo_core::codec
