/*
 * Backs the text methods of TensorFileError with lookups in tensor_error keyed by variant(), and
 * includes the shared member code for the class.
 */
#include "kivo_formats/tensorfile/tensor_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_formats::tensorfile {

namespace tensor_error {
namespace {
#define KIVO_ERROR_DEF "kivo_formats/tensorfile/tensor_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace tensor_error

// The view owns nothing, so name_of must return text that outlives this call.
std::string_view TensorFileError::name() const noexcept { return tensor_error::name_of(variant()); }
std::string TensorFileError::to_string() const { return tensor_error::display_of(variant()); }
std::string TensorFileError::debug_string() const { return tensor_error::debug_of(variant()); }

// Set again because the first include's definition was undefined above.
#define KIVO_ERROR_DEF "kivo_formats/tensorfile/tensor_error.def"
#define KIVO_ERROR_NS tensor_error
#define KIVO_ERROR_CLASS TensorFileError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_formats::tensorfile
