// Little-endian encoding of MCAP records into a byte buffer: a record is its
// opcode, its content length (u64) and its content; strings and byte arrays
// carry a u32 length, maps the u32 byte length of their entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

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

class RecordBuffer {
 public:
  std::vector<std::uint8_t>& bytes() noexcept { return b_; }
  const std::vector<std::uint8_t>& bytes() const noexcept { return b_; }
  std::size_t size() const noexcept { return b_.size(); }
  void clear() noexcept { b_.clear(); }

  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void raw(std::span<const std::uint8_t> v) { b_.insert(b_.end(), v.begin(), v.end()); }
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    raw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  void bytes32(std::span<const std::uint8_t> v) {
    u32(static_cast<std::uint32_t>(v.size()));
    raw(v);
  }

  // Opens a record (or a map's or array's u32 length); close() fills in the
  // length once the content is written.
  std::size_t open_record(Opcode op) {
    u8(static_cast<std::uint8_t>(op));
    const std::size_t at = b_.size();
    u64(0);
    return at;
  }
  void close_record(std::size_t at) { put_at<std::uint64_t>(at, b_.size() - at - 8); }
  std::size_t open_u32_length() {
    const std::size_t at = b_.size();
    u32(0);
    return at;
  }
  void close_u32_length(std::size_t at) { put_at<std::uint32_t>(at, static_cast<std::uint32_t>(b_.size() - at - 4)); }

  template <class Map>
  void string_map(const Map& m) {
    const std::size_t at = open_u32_length();
    for (const auto& [k, v] : m) {
      string(k);
      string(v);
    }
    close_u32_length(at);
  }

 private:
  template <class T>
  void le(T v) {
    std::uint8_t tmp[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) tmp[i] = static_cast<std::uint8_t>(v >> (8 * i));
    b_.insert(b_.end(), tmp, tmp + sizeof(T));
  }
  template <class T>
  void put_at(std::size_t at, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) b_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  std::vector<std::uint8_t> b_;
};

}  // namespace kivo_mcap::detail
