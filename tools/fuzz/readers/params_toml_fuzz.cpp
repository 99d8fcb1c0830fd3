// Reads arbitrary input as a device's parameter file: the TOML text, the
// glove's parameters under their dotted keys, then the cleaning and the text
// a save writes. What a save writes reads back as the table it wrote, and
// saving that again writes the same text; a text that would not read back is
// never written.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "kivo_core/codec/toml.hpp"
#include "kivo_sdk/params/migrate.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_sdk/params/toml_path.hpp"

using namespace kivo_sdk;

namespace {

// What a save does to the table before writing it, then the text; none when
// the save refuses to write a text that would not read back.
std::optional<std::string> saved_text(toml::table& table) {
  (void)kivo_sdk::params::migrate_legacy_params(kivo_sdk::params::kGloveDeviceClass, table);
  table.erase("meta");
  kivo_sdk::params::prune_empty_tables(table);
  auto text = kivo_core::codec::toml_document_text(table);
  if (!text) return std::nullopt;
  return *text + '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  toml::table table;
  try {
    table = toml::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const toml::parse_error&) {
    return 0;
  }
  for (const kivo_sdk::params::ParamDefinition& d :
       kivo_sdk::params::param_definitions(kivo_sdk::params::kGloveDeviceClass)) {
    const kivo_sdk::params::TomlNode value = kivo_sdk::params::dotted_get(table, d.key);
    if (value && !kivo_sdk::params::dotted_find(table, d.key)) std::abort();
  }
  const std::optional<std::string> saved = saved_text(table);
  if (!saved) return 0;
  const std::string& text = *saved;
  toml::table again;
  try {
    again = toml::parse(text);
  } catch (const toml::parse_error&) {
    std::abort();  // a save wrote a file that cannot be read
  }
  // NaN equals nothing, itself included: such a table is compared by its text.
  if (text.find("nan") == std::string::npos && again != table) std::abort();
  if (saved_text(again) != text) std::abort();
  return 0;
}
