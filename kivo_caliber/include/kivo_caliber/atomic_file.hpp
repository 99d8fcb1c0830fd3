// Writing a file so that a reader sees either the old content or the whole
// new one: a temporary file beside the target, flushed to storage, renamed
// over it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_caliber {

// Writes `text` to the hidden ".{name}.{uuid}.tmp" beside `target`, fsyncs
// it and renames it over `target` (the file is its owner's only, mode
// 0600). On failure the temporary file is removed, the target is left as it
// was and "{step} {path}: {the system's message}" returned.
kivo::Result<kivo::Unit, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view text);

}  // namespace kivo_caliber
