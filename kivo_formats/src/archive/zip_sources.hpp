// The two sources of an archive's bytes: an open file and a borrowed buffer.
#pragma once

#include <filesystem>
#include <memory>

#include "kivo_formats/archive/zip_reader.hpp"

namespace kivo_formats::archive::detail {

ZipResult<std::shared_ptr<const ZipSource>> open_file_source(const std::filesystem::path& path);
std::shared_ptr<const ZipSource> memory_source(std::span<const std::uint8_t> bytes);

}  // namespace kivo_formats::archive::detail
