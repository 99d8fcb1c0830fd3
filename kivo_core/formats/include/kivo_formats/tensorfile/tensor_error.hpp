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

namespace tensor_error {
#define KIVO_ERROR_DEF "kivo_formats/tensorfile/tensor_error.def"
#include "kivo_core/error_def/declare.inc"
#undef KIVO_ERROR_DEF
}  // namespace tensor_error

class TensorFileError : public kivo_core::error_def::ErrorValue<tensor_error::Variant> {
 public:
#define KIVO_ERROR_DEF "kivo_formats/tensorfile/tensor_error.def"
#define KIVO_ERROR_NS tensor_error
#define KIVO_ERROR_CLASS TensorFileError
#include "kivo_core/error_def/aliases.inc"
#include "kivo_core/error_def/members.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

  // An archive error, embedded.
  TensorFileError(archive::ZipError e) : TensorFileError(Archive{std::move(e)}) {}

  std::string_view name() const noexcept;
  std::string to_string() const;
  std::string debug_string() const;
};

template <class T>
using TensorResult = kivo::Result<T, TensorFileError>;

}  // namespace kivo_formats::tensorfile

template <>
struct fmt::formatter<kivo_formats::tensorfile::TensorFileError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_formats::tensorfile::TensorFileError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
