// Element counts of tensor shapes, checked for overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kivo_formats::tensorfile {

// The product of the dimensions (1 for a scalar's empty shape), or nothing
// when it does not fit in 64 bits.
std::optional<std::uint64_t> element_count(std::span<const std::uint64_t> shape) noexcept;

// count × size, or nothing on overflow.
std::optional<std::uint64_t> byte_count(std::uint64_t count, std::uint64_t element_size) noexcept;

}  // namespace kivo_formats::tensorfile
