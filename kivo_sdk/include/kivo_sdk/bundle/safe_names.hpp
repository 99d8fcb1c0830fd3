// The naming rules every reader and writer of a user-data bundle applies to
// the names that become paths: serial numbers, run names and profile names
// are one plain path segment each; entry paths are plain components only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::bundle {

// Not empty, valid UTF-8, no control character (U+0000-U+001F,
// U+007F-U+009F), no '/' or '\', and neither "." nor "..".
bool is_safe_path_segment(std::string_view name);

// The check as an error: InvalidData "unsafe path segment: {}".
kivo::Result<kivo::Unit, SdkError> require_safe_path_segment(std::string_view name);

// The relative path an entry name stands for, components joined with '/':
// "." components and empty ones (repeated or trailing slashes) are dropped;
// a leading '/' or a ".." component refuses the name (nothing). An empty
// result ("./") is a name with no path.
std::optional<std::string> safe_relative_path(std::string_view name);

}  // namespace kivo_sdk::bundle
