// Compression of a chunk's records: one LZ4 frame or one Zstandard frame at
// the compressor's default level, or the records as they are. The contexts
// are kept from chunk to chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_mcap/error.hpp"
#include "kivo_mcap/writer.hpp"

namespace kivo_mcap::detail {

class ChunkCompressor {
 public:
  explicit ChunkCompressor(Compression c);
  ~ChunkCompressor();
  ChunkCompressor(const ChunkCompressor&) = delete;
  ChunkCompressor& operator=(const ChunkCompressor&) = delete;

  // The compressed form of `in`; for Compression::None, `in` itself.
  kivo::Result<std::span<const std::uint8_t>, McapError> compress(std::span<const std::uint8_t> in);

 private:
  struct Contexts;
  Compression c_;
  std::unique_ptr<Contexts> ctx_;
  std::vector<std::uint8_t> out_;
};

}  // namespace kivo_mcap::detail
