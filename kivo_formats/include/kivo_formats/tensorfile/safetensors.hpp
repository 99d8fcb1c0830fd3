// safetensors files: an unsigned 64-bit little-endian header length N, N
// bytes of JSON header, then the tensor data. The header names each tensor
// with its dtype, shape and [begin, end) offsets into the data, and may hold
// a "__metadata__" map of texts. Tensors must cover the data exactly,
// without overlap.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_formats/tensorfile/tensor_error.hpp"

namespace kivo_formats::tensorfile {

enum class StDtype : std::uint8_t { BOOL, U8, I8, F8_E5M2, F8_E4M3, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

// "F32" and so on.
std::string_view st_dtype_name(StDtype d) noexcept;
std::size_t st_dtype_size(StDtype d) noexcept;

// Headers longer than this are refused.
inline constexpr std::uint64_t kSafetensorsMaxHeader = 100'000'000;

struct StTensor {
  std::string name;
  StDtype dtype = StDtype::F32;
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> data;  // into the parsed file
};

struct SafeTensors {
  std::optional<std::map<std::string, std::string>> metadata;
  std::vector<StTensor> tensors;  // in header order

  const StTensor* find(std::string_view name) const;
};

// Parses and checks a whole file; the tensors' data point into `file`.
TensorResult<SafeTensors> parse_safetensors(std::span<const std::uint8_t> file);

struct StTensorToWrite {
  std::string name;
  StDtype dtype = StDtype::F32;
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> data;  // little-endian, row-major
};

// A whole file: tensors in name order, header padded with spaces to a
// multiple of 8 bytes, the metadata map when given.
TensorResult<std::vector<std::uint8_t>> write_safetensors(std::span<const StTensorToWrite> tensors,
                                                          const std::map<std::string, std::string>* metadata = nullptr);

}  // namespace kivo_formats::tensorfile
