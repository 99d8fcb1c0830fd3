// Compression of a chunk's records: one LZ4 frame or one Zstandard frame at
// the compressor's default level, or the records as they are. The contexts
// are kept from chunk to chunk; the output goes to a buffer of the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "byte_block.hpp"
#include "kivo_core/result.hpp"
#include "kivo_mcap/compression.hpp"
#include "kivo_mcap/error.hpp"

namespace kivo_mcap::detail {

// Room for a compressed chunk: it grows, never shrinks, and is not cleared
// (the compressor writes every byte it hands back).
class CompressedBuffer {
 public:
  CompressedBuffer() = default;
  explicit CompressedBuffer(ByteBlock storage) noexcept : b_(std::move(storage)) {}

  std::uint8_t* room(std::size_t n) {
    if (n > b_.capacity) b_ = ByteBlock::allocate(n);
    return b_.data.get();
  }
  ByteBlock release() noexcept { return std::exchange(b_, ByteBlock{}); }

 private:
  ByteBlock b_;
};

class ChunkCompressor {
 public:
  explicit ChunkCompressor(Compression c);
  ~ChunkCompressor();
  ChunkCompressor(const ChunkCompressor&) = delete;
  ChunkCompressor& operator=(const ChunkCompressor&) = delete;

  // The most bytes compress() needs in `out` for `n` bytes in (0 when
  // chunks are stored).
  std::size_t bound(std::size_t n) const noexcept;

  // The compressed form of `in`, in `out`; for Compression::None, `in`
  // itself.
  kivo::Result<std::span<const std::uint8_t>, McapError> compress(std::span<const std::uint8_t> in,
                                                                  CompressedBuffer& out);

 private:
  struct Contexts;
  Compression c_;
  std::unique_ptr<Contexts> ctx_;
};

}  // namespace kivo_mcap::detail
