// The deferred-format table of a firmware: format strings by index, read from
// the symbols of the ELF file's ".defmt" section. Each such symbol's name is a
// JSON object with the members "tag" (what the string is: "defmt_info", ...,
// "defmt_str" for an interned string, "defmt_derived" for a type's format) and
// "data" (the format string); its value is the string's index in records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>

#include "kivo_core/result.hpp"
#include "kivo_sdk/log_decoder/decode_error.hpp"

namespace kivo_sdk::log_decoder {

struct FormatEntry {
  std::string level;  // "Trace" ... "Error"; empty for strings without a level
  std::string text;
};

struct FormatTable {
  std::unordered_map<std::uint16_t, FormatEntry> entries;
};

inline constexpr std::size_t kMaxElfFileSize = std::size_t{256} << 20;

// ReadElf when the file cannot be read (not a regular file, or over 256 MiB:
// a FIFO or a device is refused at once), ParseElf when it
// is not a well-formed ELF file, NoFormatTable without a ".defmt" section.
kivo::Result<FormatTable, DeviceLogDecodeError> load_log_format_table(const std::filesystem::path& path);
kivo::Result<FormatTable, DeviceLogDecodeError> format_table_from_elf(std::span<const std::uint8_t> bytes);

}  // namespace kivo_sdk::log_decoder
