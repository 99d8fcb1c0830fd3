// Reader for the JSON5 texts written into configuration values: objects with
// quoted or bare keys, arrays, single- or double-quoted strings with escapes,
// decimal and hexadecimal numbers with an optional sign, true, false, null,
// trailing commas and comments. Infinity and NaN are not accepted.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "kivo_zenoh/error.hpp"

namespace kivo::zenoh::detail {

Result<nlohmann::json> parse_json5(std::string_view text);

}  // namespace kivo::zenoh::detail
