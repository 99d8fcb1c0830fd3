/*
 * Multiplies dimensions and element sizes in 64 bits and returns nullopt on overflow, so a wrapped
 * product is never taken for a size.
 */
#include "kivo_formats/tensorfile/shape.hpp"

namespace kivo_formats::tensorfile {

std::optional<std::uint64_t> element_count(std::span<const std::uint64_t> shape) noexcept {
  // An empty shape leaves this at 1: a scalar has one element.
  std::uint64_t n = 1;
  for (const std::uint64_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

std::optional<std::uint64_t> byte_count(std::uint64_t count, std::uint64_t element_size) noexcept {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(count, element_size, &n)) return std::nullopt;
  return n;
}

}  // namespace kivo_formats::tensorfile
