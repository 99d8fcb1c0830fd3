/*
 * Turns a chunk's records into the bytes the chunk carries, through the LZ4 frame or Zstandard
 * library. bound() and compress() size the output with the same library functions and LZ4
 * preferences, so a buffer of bound(n) bytes takes n bytes of input without growing. The library
 * context is made by the first compress() that needs it and reused by later calls, so one
 * compressor serves one thread at a time.
 */
#include "chunk_compressor.hpp"

#include <lz4frame.h>
#include <zstd.h>

namespace kivo_mcap::detail {

// Both start null, and only the one matching c_ is created, so the destructor checks each before
// freeing it.
struct ChunkCompressor::Contexts {
  LZ4F_cctx* lz4 = nullptr;
  ZSTD_CCtx* zstd = nullptr;
  ~Contexts() {
    if (lz4 != nullptr) LZ4F_freeCompressionContext(lz4);
    if (zstd != nullptr) ZSTD_freeCCtx(zstd);
  }
};

ChunkCompressor::ChunkCompressor(Compression c) : c_(c), ctx_(std::make_unique<Contexts>()) {}
// Defaulted here rather than in the header because deleting ctx_ needs Contexts to be complete.
ChunkCompressor::~ChunkCompressor() = default;

namespace {

LZ4F_preferences_t lz4_preferences() noexcept {
  LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
  prefs.autoFlush = 1;  // the whole chunk is at hand: no block kept back
  return prefs;
}

}  // namespace

std::size_t ChunkCompressor::bound(std::size_t n) const noexcept {
  switch (c_) {
    case Compression::None: return 0;
    case Compression::Lz4: {
      const LZ4F_preferences_t prefs = lz4_preferences();
      return LZ4F_compressFrameBound(n, &prefs);
    }
    case Compression::Zstd: return ZSTD_compressBound(n);
  }
  return 0;
}

kivo::Result<std::span<const std::uint8_t>, McapError> ChunkCompressor::compress(std::span<const std::uint8_t> in,
                                                                                 CompressedBuffer& out) {
  switch (c_) {
    // A view of the caller's own records, not a copy: they must stay unchanged until the result
    // has been used.
    case Compression::None: return in;
    case Compression::Lz4: {
      if (ctx_->lz4 == nullptr) {
        const auto r = LZ4F_createCompressionContext(&ctx_->lz4, LZ4F_VERSION);
        if (LZ4F_isError(r)) return kivo::err(McapError::Compression{"LZ4", {LZ4F_getErrorName(r)}});
      }
      const LZ4F_preferences_t prefs = lz4_preferences();
      const std::size_t bound = LZ4F_compressFrameBound(in.size(), &prefs);
      std::uint8_t* const o = out.room(bound);
      // One frame: header, the blocks, end mark. The records stay in place
      // until the frame is done, so nothing of them is copied aside.
      static constexpr LZ4F_compressOptions_t kStable = {1, {0, 0, 0}};
      // Each LZ4F step returns either an error code or the count of bytes it wrote. r is added to
      // pos only after the check, and a failed step skips the later ones, so the last check sees
      // the first error.
      std::size_t pos = 0;
      auto r = LZ4F_compressBegin(ctx_->lz4, o, bound, &prefs);
      if (!LZ4F_isError(r)) {
        pos += r;
        r = LZ4F_compressUpdate(ctx_->lz4, o + pos, bound - pos, in.data(), in.size(), &kStable);
      }
      if (!LZ4F_isError(r)) {
        pos += r;
        r = LZ4F_compressEnd(ctx_->lz4, o + pos, bound - pos, nullptr);
      }
      if (LZ4F_isError(r)) return kivo::err(McapError::Compression{"LZ4", {LZ4F_getErrorName(r)}});
      pos += r;
      return std::span<const std::uint8_t>(o, pos);
    }
    case Compression::Zstd: {
      if (ctx_->zstd == nullptr) {
        ctx_->zstd = ZSTD_createCCtx();
        if (ctx_->zstd == nullptr) return kivo::err(McapError::Compression{"Zstandard", {"out of memory"}});
      }
      const std::size_t bound = ZSTD_compressBound(in.size());
      std::uint8_t* const o = out.room(bound);
      const std::size_t r = ZSTD_compressCCtx(ctx_->zstd, o, bound, in.data(), in.size(), ZSTD_CLEVEL_DEFAULT);
      if (ZSTD_isError(r)) return kivo::err(McapError::Compression{"Zstandard", {ZSTD_getErrorName(r)}});
      return std::span<const std::uint8_t>(o, r);
    }
  }
  return in;
}

}  // namespace kivo_mcap::detail
