// The bytes behind an archive, and its two sources: an open file and a
// borrowed buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "kivo_core/result.hpp"
#include "kivo_formats/archive/zip_error.hpp"

namespace kivo_formats::archive {

class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t size() const noexcept = 0;
  // Reads exactly out.size() bytes at `offset`; the caller keeps within size().
  virtual ZipResult<kivo::Unit> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

namespace detail {

// The sources ZipReader::open and ZipReader::open_bytes read from.
ZipResult<std::shared_ptr<const ZipSource>> open_file_source(const std::filesystem::path& path);
std::shared_ptr<const ZipSource> memory_source(std::span<const std::uint8_t> bytes);

}  // namespace detail
}  // namespace kivo_formats::archive
