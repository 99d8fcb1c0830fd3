// How a chunk's records are stored: one LZ4 frame, one Zstandard frame or as
// they are.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo_mcap {

enum class Compression : std::uint8_t { None, Lz4, Zstd };

// The Chunk record's compression field: "", "lz4", "zstd".
std::string_view compression_name(Compression c) noexcept;

}  // namespace kivo_mcap
