// A text as one component of a file name.
#pragma once

#include <string>
#include <string_view>

namespace kivo_sdk::files {

// Keeps ASCII letters, digits, '-', '.' and '_'; every other character (a
// UTF-8 sequence counts as one character) becomes one '_'; an empty result
// is "unknown".
std::string sanitize_file_component(std::string_view text);

}  // namespace kivo_sdk::files
