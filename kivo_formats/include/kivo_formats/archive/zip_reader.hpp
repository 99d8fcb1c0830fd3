// Zip archive reader over an open file or bytes in memory: the central
// directory (with ZIP64 records) is read and checked when the archive is
// opened; each entry is read as a stream that checks its CRC-32 and size at
// the end. Methods: stored (0), deflate (8), bzip2 (12), zstd (93).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_formats/archive/zip_error.hpp"
#include "kivo_formats/archive/zip_source.hpp"

namespace kivo_formats::archive {

// Compression methods, as numbered in zip headers.
enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

struct ZipEntry {
  std::string name;           // the raw name bytes (checked: no NUL, valid UTF-8)
  bool is_directory = false;  // directory attribute set, or the name ends in '/'
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  bool encrypted = false;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  // The Unix mode (type and permission bits) when the archive was made on
  // Unix and recorded one.
  std::optional<std::uint32_t> unix_mode;
  std::uint64_t local_header_offset = 0;
};

// One entry's uncompressed bytes, read in pieces.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills `out` with the next bytes; 0 once the entry has ended and its size
  // and CRC-32 matched the directory. At most cap + 1 bytes come out in all:
  // the read after those fails with EntryTooLarge, as does any read past a
  // declared size with SizeMismatch.
  ZipResult<std::size_t> read(std::span<std::uint8_t> out);
  // Bytes given out so far.
  std::uint64_t produced() const noexcept;

 private:
  friend class ZipReader;
  struct State;
  explicit ZipEntryReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class ZipReader {
 public:
  struct Limits {
    // Archives declaring more entries are refused before they are listed.
    std::uint64_t max_entries = 1u << 20;
  };

  // Opens the file and reads its directory.
  static ZipResult<ZipReader> open(const std::filesystem::path& path, const Limits& limits);
  static ZipResult<ZipReader> open(const std::filesystem::path& path) { return open(path, Limits{}); }
  // Reads the archive in `bytes`, which must outlive the reader and its
  // entry readers.
  static ZipResult<ZipReader> open_bytes(std::span<const std::uint8_t> bytes, const Limits& limits);
  static ZipResult<ZipReader> open_bytes(std::span<const std::uint8_t> bytes) { return open_bytes(bytes, Limits{}); }
  static ZipResult<ZipReader> open_source(std::shared_ptr<const ZipSource> source, const Limits& limits);

  const std::vector<ZipEntry>& entries() const noexcept { return entries_; }
  // The index of the first entry of exactly this name.
  std::optional<std::size_t> find(std::string_view name) const;

  // Checks the entry's local header against the directory and starts reading
  // it; at most cap + 1 bytes will come out (see ZipEntryReader::read).
  ZipResult<ZipEntryReader> open_entry(std::size_t index, std::uint64_t cap) const;
  // The whole entry; EntryTooLarge when it holds more than `cap` bytes.
  ZipResult<std::vector<std::uint8_t>> read_entry(std::size_t index, std::uint64_t cap) const;

 private:
  ZipReader(std::shared_ptr<const ZipSource> source, std::vector<ZipEntry> entries)
      : source_(std::move(source)), entries_(std::move(entries)) {}
  std::shared_ptr<const ZipSource> source_;
  std::vector<ZipEntry> entries_;
};

}  // namespace kivo_formats::archive
