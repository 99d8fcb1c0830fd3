/*
 * Gives ZipError its texts: name(), to_string() and debug_string() each pass variant() to a lookup
 * in zip_error, and both .inc includes are pointed at the same .def.
 */
#include "kivo_formats/archive/zip_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_formats::archive {

namespace zip_error {
namespace {
// The unnamed namespace keeps what texts.inc defines local to this source file.
#define KIVO_ERROR_DEF "kivo_formats/archive/zip_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace zip_error

std::string_view ZipError::name() const noexcept { return zip_error::name_of(variant()); }
std::string ZipError::to_string() const { return zip_error::display_of(variant()); }
std::string ZipError::debug_string() const { return zip_error::debug_of(variant()); }

#define KIVO_ERROR_DEF "kivo_formats/archive/zip_error.def"
#define KIVO_ERROR_NS zip_error
#define KIVO_ERROR_CLASS ZipError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_formats::archive
