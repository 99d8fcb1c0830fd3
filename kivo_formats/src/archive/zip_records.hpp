// The fixed layouts of the zip records this library reads and writes, and
// little-endian field access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo_formats::archive::records {

// Signatures as le32 reads them: 0x04034b50 is stored as the bytes 50 4b 03 04, "PK" and two
// numbers.
inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;

// Sizes of the fixed parts only; names, extra fields and comments follow them and are counted
// separately.
inline constexpr std::size_t kLocalSize = 30;
inline constexpr std::size_t kCentralSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
// The end record with the longest comment it can carry.
inline constexpr std::size_t kEndSearch = kEndSize + 0xFFFF;

// A field holding its maximum signals that the real value may be in a ZIP64 record, so the writer
// does not store a size or offset of exactly 0xFFFFFFFF directly.
inline constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kMax16 = 0xFFFF;

// Bits of the general purpose flags. The writer sets the UTF-8 bit for non-ASCII names; the reader
// demands valid UTF-8 whether it is set or not.
inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
inline constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
inline constexpr std::uint16_t kFlagUtf8 = 1u << 11;

// "Version made by" host byte for Unix, whose external attributes carry the
// file mode in their upper 16 bits.
inline constexpr std::uint8_t kHostUnix = 3;

// Reading byte by byte works at any alignment and on any host byte order. The caller must have
// checked that the bytes exist.
inline std::uint16_t le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Widened before shifting, since a top byte of 0x80 or more would not fit a signed int after `<<
// 24`.
inline std::uint32_t le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Appends the low byte first: 0x1234 becomes 34 12. The wider versions build on this one.
inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
// Overwrites four existing bytes instead of appending, for values patched in after a header was
// written.
inline void set32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void set64(std::uint8_t* p, std::uint64_t v) noexcept {
  set32(p, static_cast<std::uint32_t>(v));
  set32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace kivo_formats::archive::records
