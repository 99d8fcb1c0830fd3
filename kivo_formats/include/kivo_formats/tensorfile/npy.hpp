// NPY arrays (versions 1.0 to 3.0) of little-endian f32, f64 and u8
// elements: the header dictionary is parsed strictly, and the data must be
// exactly as long as its shape and element type say. Written as version 1.0
// with the header padded to a multiple of 64 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kivo_formats/tensorfile/tensor_error.hpp"

namespace kivo_formats::tensorfile {

enum class NpyDtype : std::uint8_t { F32, F64, U8 };

// "<f4", "<f8", "|u1": the descr this library writes.
std::string_view npy_descr(NpyDtype d) noexcept;
std::size_t npy_element_size(NpyDtype d) noexcept;

struct NpyHeader {
  NpyDtype dtype = NpyDtype::F32;
  bool fortran_order = false;
  std::vector<std::uint64_t> shape;  // empty for a scalar
  std::uint64_t data_offset = 0;     // where the data starts in the file
  std::uint64_t data_size = 0;       // element count × element size
};

// Parses the magic, version and header of an NPY file (the data need not
// follow yet).
TensorResult<NpyHeader> parse_npy_header(std::span<const std::uint8_t> file);

struct NpyArray {
  NpyDtype dtype = NpyDtype::F32;
  bool fortran_order = false;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint8_t> data;  // little-endian elements

  // The elements; WrongDtype unless the array holds that type.
  TensorResult<std::vector<float>> as_f32() const;
  TensorResult<std::vector<double>> as_f64() const;
  TensorResult<std::vector<std::uint8_t>> as_u8() const;
};

// A whole NPY file; its length must be header plus data exactly.
TensorResult<NpyArray> read_npy(std::span<const std::uint8_t> file);

// The version 1.0 header of an array (magic to the closing newline).
TensorResult<std::vector<std::uint8_t>> npy_header(NpyDtype dtype, std::span<const std::uint64_t> shape);
// A whole NPY file; `data` must hold exactly the shape's elements.
TensorResult<std::vector<std::uint8_t>> write_npy(NpyDtype dtype, std::span<const std::uint64_t> shape,
                                                  std::span<const std::uint8_t> data);

}  // namespace kivo_formats::tensorfile
