// The reference checks' .npy files: reading one whole, writing a row-major
// array of floats, doubles or bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kivo_formats/tensorfile/npy.hpp"
#include "tactile_test_util.hpp"

namespace kivo_tactile_calibrator::testing {

inline kivo_formats::tensorfile::NpyArray load_npy(const fs::path& p) {
  return kivo_formats::tensorfile::read_npy(read_bytes(p)).value();
}

template <class T>
void save_npy(const fs::path& p, kivo_formats::tensorfile::NpyDtype dtype, std::vector<std::uint64_t> shape,
              const std::vector<T>& values) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(values.data());
  write_bytes(p, kivo_formats::tensorfile::write_npy(dtype, shape, std::span(b, values.size() * sizeof(T))).value());
}

}  // namespace kivo_tactile_calibrator::testing
