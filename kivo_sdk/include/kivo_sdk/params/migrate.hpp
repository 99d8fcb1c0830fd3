// Cleaning of parameter tables written by earlier versions: retired keys,
// renamed keys, stored defaults, the informational "meta" table.
#pragma once

#include <toml++/toml.h>

#include <cstdint>

namespace kivo_sdk::params {

// Cleans `table` in place; true when it changed in substance: removing only
// "meta" or empty tables does not count, unless that leaves the table empty.
bool migrate_legacy_params(std::uint8_t device_class, toml::table& table);

}  // namespace kivo_sdk::params
