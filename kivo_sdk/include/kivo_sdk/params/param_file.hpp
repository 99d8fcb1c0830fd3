// A user's parameter file of one device, params/{sn}.toml: every persisted
// parameter under its dotted key as nested tables, plus the informational
// table meta (device_sn, last_modified) written by every save.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::params {

// The file's root table; an empty table when there is no file. Any other
// failure to examine, read or parse the file is an error.
kivo::Result<toml::table, SdkError> read_param_file(std::string_view user_id, std::string_view sn);

// Writes `table` as the user's file of device `sn`: migrated, without empty
// tables and with a fresh meta table, all of which stay in `table`. An empty
// table removes the file instead. The file is replaced atomically; on failure
// it is left as it was.
kivo::Result<kivo::Unit, SdkError> write_param_file(std::uint8_t device_class, std::string_view sn,
                                                    std::string_view user_id, toml::table& table);

}  // namespace kivo_sdk::params
