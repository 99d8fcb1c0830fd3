// Little-endian encoding of MCAP records into a byte buffer: a record is its
// opcode, its content length (u64) and its content; strings and byte arrays
// carry a u32 length, maps the u32 byte length of their entries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "byte_block.hpp"

namespace kivo_mcap::detail {

enum class Opcode : std::uint8_t {
  Header = 0x01,
  Footer = 0x02,
  Schema = 0x03,
  Channel = 0x04,
  Message = 0x05,
  Chunk = 0x06,
  MessageIndex = 0x07,
  ChunkIndex = 0x08,
  Attachment = 0x09,
  AttachmentIndex = 0x0A,
  Statistics = 0x0B,
  Metadata = 0x0C,
  MetadataIndex = 0x0D,
  SummaryOffset = 0x0E,
  DataEnd = 0x0F,
};

inline constexpr std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};

// A record buffer appends into storage of its own (a ByteBlock, growing by
// doubling) without zeroing it first; the bytes written are the only ones
// read back.
class RecordBuffer {
 public:
  RecordBuffer() = default;
  explicit RecordBuffer(ByteBlock storage) noexcept : b_(std::move(storage)) {}

  std::span<const std::uint8_t> bytes() const noexcept { return {b_.data.get(), size_}; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return b_.capacity; }
  void clear() noexcept { size_ = 0; }
  // Hands the storage over (for a pool); the buffer is empty afterwards.
  ByteBlock release() noexcept {
    size_ = 0;
    return std::exchange(b_, ByteBlock{});
  }

  void append(const void* p, std::size_t n) {
    if (n > b_.capacity - size_) grow(size_ + n);
    if (n != 0) std::memcpy(b_.data.get() + size_, p, n);
    size_ += n;
  }
  void u8(std::uint8_t v) { append(&v, 1); }
  void u16(std::uint16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void raw(std::span<const std::uint8_t> v) { append(v.data(), v.size()); }
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    append(s.data(), s.size());
  }
  void bytes32(std::span<const std::uint8_t> v) {
    u32(static_cast<std::uint32_t>(v.size()));
    raw(v);
  }

  // Opens a record (or a map's or array's u32 length); close() fills in the
  // length once the content is written.
  std::size_t open_record(Opcode op) {
    u8(static_cast<std::uint8_t>(op));
    const std::size_t at = size_;
    u64(0);
    return at;
  }
  void close_record(std::size_t at) { put_at<std::uint64_t>(at, size_ - at - 8); }
  std::size_t open_u32_length() {
    const std::size_t at = size_;
    u32(0);
    return at;
  }
  void close_u32_length(std::size_t at) { put_at<std::uint32_t>(at, static_cast<std::uint32_t>(size_ - at - 4)); }

  template <class Map>
  void string_map(const Map& m) {
    const std::size_t at = open_u32_length();
    for (const auto& [k, v] : m) {
      string(k);
      string(v);
    }
    close_u32_length(at);
  }

  // Little-endian `v` at `p`, for callers that lay out several fields at
  // once.
  template <class T>
  static std::uint8_t* put_le(std::uint8_t* p, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return p + sizeof(T);
  }

 private:
  template <class T>
  void le(T v) {
    std::uint8_t tmp[sizeof(T)];
    put_le(tmp, v);
    append(tmp, sizeof(T));
  }
  template <class T>
  void put_at(std::size_t at, T v) {
    put_le(b_.data.get() + at, v);
  }
  void grow(std::size_t need) {
    ByteBlock bigger = ByteBlock::allocate(std::max({need, 2 * b_.capacity, std::size_t{256}}));
    if (size_ != 0) std::memcpy(bigger.data.get(), b_.data.get(), size_);
    b_ = std::move(bigger);
  }

  ByteBlock b_;
  std::size_t size_ = 0;
};

}  // namespace kivo_mcap::detail
