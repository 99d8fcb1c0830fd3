// Zip archive writer: entries streamed one at a time, deflated or stored,
// into a file or a buffer. The local header of each entry is completed once
// its data is written (no data descriptors). ZIP64 records appear only when
// needed: an entry begun as large, offsets or sizes past 4 GiB, or more than
// 65,535 entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_formats/archive/zip_error.hpp"
#include "kivo_formats/archive/zip_reader.hpp"

namespace kivo_formats::archive {

struct ZipEntryOptions {
  ZipMethod method = ZipMethod::Deflate;  // Stored or Deflate
  int level = 6;                          // deflate level, 1..9
  std::uint32_t unix_mode = 0644;         // permission bits of the file
  // The entry may pass 4 GiB: its local header then carries ZIP64 sizes.
  // An entry that passes 4 GiB without it fails with NeedsZip64.
  bool large = false;
};

class ZipWriter {
 public:
  // Creates (or truncates) the file.
  static ZipResult<ZipWriter> create(const std::filesystem::path& path);
  // Writes into a buffer, taken with take_bytes() after finish().
  static ZipWriter in_memory();

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Starts an entry. Names are relative with '/' between non-empty
  // components, none of them "." or "..", valid UTF-8 without NUL or '\',
  // and unique in the archive.
  ZipResult<kivo::Unit> begin_entry(std::string_view name, const ZipEntryOptions& options = {});
  ZipResult<kivo::Unit> write(std::span<const std::uint8_t> data);
  ZipResult<kivo::Unit> finish_entry();
  // begin_entry, write and finish_entry in one.
  ZipResult<kivo::Unit> add_entry(std::string_view name, std::span<const std::uint8_t> data,
                                  const ZipEntryOptions& options = {});

  // Writes the central directory and the end records; a file is then
  // flushed to stable storage and closed. No entry may be open.
  ZipResult<kivo::Unit> finish();
  // The archive of an in-memory writer after finish().
  std::vector<std::uint8_t> take_bytes();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kivo_formats::archive
