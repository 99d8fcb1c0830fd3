/*
 * Produces ZipError's out-of-line code by including type_impl.inc with the definition file,
 * namespace and class as macros.
 */
#include "kivo_formats/archive/zip_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_formats::archive {

#define KIVO_ERROR_DEF "kivo_formats/archive/zip_error.def"
#define KIVO_ERROR_NS zip_error
#define KIVO_ERROR_CLASS ZipError
#include "kivo_core/error_def/type_impl.inc"

}  // namespace kivo_formats::archive
