// TensorFileError: why an NPY, NPZ or safetensors file could not be read or
// written. The variants and their display texts are declared once, in
// tensor_error.def.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo_core/error_def/error_value.hpp"
#include "kivo_core/result.hpp"
#include "kivo_formats/archive/zip_error.hpp"

namespace kivo_formats::tensorfile {

#define KIVO_ERROR_DEF "kivo_formats/tensorfile/tensor_error.def"
#define KIVO_ERROR_NS tensor_error
#define KIVO_ERROR_CLASS TensorFileError
#include "kivo_core/error_def/variants.inc"

class TensorFileError : public kivo_core::error_def::ErrorValue<tensor_error::Variant> {
 public:
#include "kivo_core/error_def/class_members.inc"

  // An archive error, embedded.
  TensorFileError(archive::ZipError e) : TensorFileError(Archive{std::move(e)}) {}
};

template <class T>
using TensorResult = kivo::Result<T, TensorFileError>;

}  // namespace kivo_formats::tensorfile
