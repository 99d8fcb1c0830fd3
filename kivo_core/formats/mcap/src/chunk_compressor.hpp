// Compression of a chunk's records: one LZ4 frame or one Zstandard frame at
// the compressor's default level, or the records as they are. The contexts
// are kept from chunk to chunk; the output goes to a buffer of the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kivo_core/result.hpp"
#include "kivo_mcap/error.hpp"
#include "kivo_mcap/writer.hpp"

namespace kivo_mcap::detail {

// Room for a compressed chunk: it grows, never shrinks, and is not cleared
// (the compressor writes every byte it hands back).
class CompressedBuffer {
 public:
  std::uint8_t* room(std::size_t n) {
    if (n > capacity_) {
      data_.reset(new std::uint8_t[n]);
      capacity_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

class ChunkCompressor {
 public:
  explicit ChunkCompressor(Compression c);
  ~ChunkCompressor();
  ChunkCompressor(const ChunkCompressor&) = delete;
  ChunkCompressor& operator=(const ChunkCompressor&) = delete;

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
