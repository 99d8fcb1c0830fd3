// ZipError: why reading or writing a zip archive failed. The variants and
// their display texts are declared once, in zip_error.def.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo_core/error_def/error_value.hpp"
#include "kivo_core/result.hpp"

namespace kivo_formats::archive {

#define KIVO_ERROR_DEF "kivo_formats/archive/zip_error.def"
#define KIVO_ERROR_NS zip_error
#define KIVO_ERROR_CLASS ZipError
#include "kivo_core/error_def/type.inc"

template <class T>
using ZipResult = kivo::Result<T, ZipError>;

}  // namespace kivo_formats::archive
