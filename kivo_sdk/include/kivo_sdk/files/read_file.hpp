// Reading a whole file, with the error of the first call that failed, so that
// callers can tell "not found" (ENOENT) from every other read error.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "kivo_core/result.hpp"

namespace kivo_sdk {

kivo::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace kivo_sdk
