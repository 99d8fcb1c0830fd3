// Where the SDK keeps its log files.
#pragma once

#include <filesystem>
#include <optional>

namespace kivo_sdk::log {

// $HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_directory();
// The home directory joined with ".kivo/logs", or nothing without one.
std::optional<std::filesystem::path> default_log_dir();
// default_log_dir(), or the relative ".kivo/logs" (under the current
// directory) without a home directory.
std::filesystem::path log_directory();

}  // namespace kivo_sdk::log
