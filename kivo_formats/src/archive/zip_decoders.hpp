// The decompressors of the zip methods the reader supports: stored (0),
// deflate (8, raw zlib stream), bzip2 (12) and zstd (93).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kivo_formats::archive::detail {

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from `in` into `out`, advancing both past what was consumed and
  // produced. True once the compressed stream has ended; an error text when
  // the stream is corrupt.
  struct Step {
    bool ended = false;
    std::string error;
  };
  virtual Step run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) = 0;
};

// The decoder of a method, or null for a method the reader does not support.
// `compressed_size` is the length of the entry's stored data.
std::unique_ptr<Decoder> make_decoder(std::uint16_t method, std::uint64_t compressed_size);

}  // namespace kivo_formats::archive::detail
