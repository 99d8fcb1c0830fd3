/*
 * Unpacks zip entry data piece by piece, with one decoder class for each supported compression
 * method. A call of run() reads from the front of in, writes to the front of out and moves both
 * spans past what it used, then returns whether the data has ended and an error text, empty if
 * there is none. The caller repeats it with more input or room until the end or an error. Progress
 * is kept in the object, so each entry needs its own decoder from make_decoder().
 */
#include "zip_decoders.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kivo_formats::archive::detail {

namespace {

// zlib and bzip2 count in unsigned int. A span of 5 GiB would be cut to 1 GiB by a bare cast;
// clamped, it is worked off over several calls.
constexpr std::size_t kMaxChunk = std::numeric_limits<unsigned int>::max();

// Stored data has no end mark, so the end is found by counting down from the size. With 10 bytes
// left, 6 in and room for 4, a call copies 4 and leaves 6.
class StoredDecoder final : public Decoder {
 public:
  explicit StoredDecoder(std::uint64_t size) : left_(size) {}
  Step run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({in.size(), out.size(), left_}));
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (n > 0) std::memcpy(out.data(), in.data(), n);
    in = in.subspan(n);
    out = out.subspan(n);
    left_ -= n;
    return {left_ == 0, {}};
  }

 private:
  std::uint64_t left_;
};

class DeflateDecoder final : public Decoder {
 public:
  // The negative window size selects raw deflate, without the zlib header and checksum that zip
  // entries do not have.
  DeflateDecoder() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~DeflateDecoder() override {
    if (ok_) inflateEnd(&z_);
  }
  Step run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) override {
    if (!ok_) return {false, "inflateInit2 failed"};
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(std::min(in.size(), kMaxChunk));
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(std::min(out.size(), kMaxChunk));
    // Taken after clamping, so the differences below are the bytes really used in this call.
    const auto in_before = z_.avail_in;
    const auto out_before = z_.avail_out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    in = in.subspan(in_before - z_.avail_in);
    out = out.subspan(out_before - z_.avail_out);
    if (rc == Z_STREAM_END) return {true, {}};
    // Z_BUF_ERROR only means that no progress was possible. Input that breaks off early therefore
    // gives neither an end nor an error, and the caller has to notice that the spans no longer
    // move.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return {false, {}};
    return {false, z_.msg ? z_.msg : "inflate failed"};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder() { ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK; }
  ~Bzip2Decoder() override {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  Step run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) override {
    if (!ok_) return {false, "BZ2_bzDecompressInit failed"};
    s_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
    s_.avail_in = static_cast<unsigned>(std::min(in.size(), kMaxChunk));
    s_.next_out = reinterpret_cast<char*>(out.data());
    s_.avail_out = static_cast<unsigned>(std::min(out.size(), kMaxChunk));
    const auto in_before = s_.avail_in;
    const auto out_before = s_.avail_out;
    const int rc = BZ2_bzDecompress(&s_);
    in = in.subspan(in_before - s_.avail_in);
    out = out.subspan(out_before - s_.avail_out);
    if (rc == BZ_STREAM_END) return {true, {}};
    if (rc == BZ_OK) return {false, {}};
    return {false, "bzip2 error " + std::to_string(rc)};
  }

 private:
  bz_stream s_{};
  bool ok_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : d_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  Step run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) override {
    if (d_ == nullptr) return {false, "ZSTD_createDStream failed"};
    // These buffers count in size_t, so no clamping is needed.
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
    in = in.subspan(ib.pos);
    out = out.subspan(ob.pos);
    if (ZSTD_isError(rc)) return {false, ZSTD_getErrorName(rc)};
    // Zero means that a frame is complete and fully written out; other values are a hint that more
    // is to come.
    return {rc == 0, {}};
  }

 private:
  ZSTD_DStream* d_;
};

}  // namespace

// Gives null for a method not listed, which the caller must check. Only stored data uses
// compressed_size.
std::unique_ptr<Decoder> make_decoder(std::uint16_t method, std::uint64_t compressed_size) {
  switch (method) {
    case 0: return std::make_unique<StoredDecoder>(compressed_size);
    case 8: return std::make_unique<DeflateDecoder>();
    case 12: return std::make_unique<Bzip2Decoder>();
    case 93: return std::make_unique<ZstdDecoder>();
    default: return nullptr;
  }
}

}  // namespace kivo_formats::archive::detail
