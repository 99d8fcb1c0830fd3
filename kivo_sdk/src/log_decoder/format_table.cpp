/*
 * Builds the table that maps a 16-bit index to a log level and format string, out of the symbols
 * of a firmware ELF file. The strings are in the symbol names themselves, as JSON objects with
 * "tag" and "data", and the symbol's value is the index. Symbols that don't fit this pattern are
 * skipped, while an unreadable file or one without a format section is an error.
 */
#include "kivo_sdk/log_decoder/format_table.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>
#include <system_error>
#include <vector>

#include "kivo_core/files/read_file.hpp"
#include "kivo_sdk/log_decoder/elf_reader.hpp"

namespace kivo_sdk::log_decoder {
namespace {

// Matches ".defmt" and ".defmt.x" but not ".defmtx".
bool is_format_section(std::string_view name) { return name == ".defmt" || name.starts_with(".defmt."); }

std::string level_of_tag(std::string_view tag) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLevels{{
      {"defmt_trace", "Trace"},
      {"defmt_debug", "Debug"},
      {"defmt_info", "Info"},
      {"defmt_warn", "Warn"},
      {"defmt_error", "Error"},
  }};
  for (const auto& [t, level] : kLevels)
    if (t == tag) return std::string(level);
  // Other tags give an empty level; their entries still go into the table, since records can refer
  // to them by index.
  return {};
}

}  // namespace

kivo::Result<FormatTable, DeviceLogDecodeError> format_table_from_elf(std::span<const std::uint8_t> bytes) {
  const auto image = KIVO_TRY(read_elf(bytes).map_err(
      [](auto e) { return DeviceLogDecodeError(DeviceLogDecodeError::ParseElf{std::move(e)}); }));

  // Indexed by section number, the same number that a symbol carries.
  std::vector<bool> format_section(image.sections.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    if (is_format_section(image.sections[i].name)) format_section[i] = any = true;
  }
  if (!any) return kivo::err(DeviceLogDecodeError(DeviceLogDecodeError::NoFormatTable{}));

  FormatTable table;
  for (const auto& sym : image.symbols) {
    // The size check comes first because a symbol's section number need not name a section in the
    // image.
    if (sym.section >= format_section.size() || !format_section[sym.section]) continue;
    if (sym.value > 0xffff) continue;  // not addressable by a record
    // The false turns exceptions off: a name that isn't JSON gives a discarded value, tested on
    // the next line.
    auto json = nlohmann::json::parse(sym.name, nullptr, false);
    if (json.is_discarded() || !json.is_object()) continue;
    auto tag = json.find("tag");
    auto data = json.find("data");
    if (tag == json.end() || !tag->is_string() || data == json.end() || !data->is_string()) continue;
    // When two symbols share a value, the later one replaces the earlier.
    table.entries[static_cast<std::uint16_t>(sym.value)] =
        FormatEntry{level_of_tag(tag->get_ref<const std::string&>()), data->get<std::string>()};
  }
  return table;
}

kivo::Result<FormatTable, DeviceLogDecodeError> load_log_format_table(const std::filesystem::path& path) {
  // The file lies in a cache under the home directory: only a regular file
  // within the bound is read, never a FIFO or a device.
  const auto bytes = kivo_core::read_whole_file(path, kMaxElfFileSize);
  if (!bytes) {
    return kivo::err(DeviceLogDecodeError(DeviceLogDecodeError::ReadElf{path.string(), bytes.error().message()}));
  }
  // The span below only borrows these bytes, which live until the function returns.
  const std::string& b = bytes.value();
  return format_table_from_elf(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace kivo_sdk::log_decoder
