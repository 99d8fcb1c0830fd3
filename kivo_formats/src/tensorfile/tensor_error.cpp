/*
 * Produces the TensorFileError code by including a shared implementation, which needs the three
 * macros defined before it.
 */
#include "kivo_formats/tensorfile/tensor_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_formats::tensorfile {

#define KIVO_ERROR_DEF "kivo_formats/tensorfile/tensor_error.def"
#define KIVO_ERROR_NS tensor_error
#define KIVO_ERROR_CLASS TensorFileError
#include "kivo_core/error_def/type_impl.inc"

}  // namespace kivo_formats::tensorfile
