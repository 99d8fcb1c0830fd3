// Start-up cleaning of the log directory: per file-name prefix, keeps the
// files with the newest dates in their names ("sdk_2026-03-01.log",
// "device_2026-03-01.bin") and removes the rest. Names that do not carry a
// date right after their first "_" are never touched.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace kivo_sdk::log {

inline constexpr std::size_t kKeptLogFiles = 7;

// Returns the number of files removed. A directory that cannot be read is
// logged at debug and counts as nothing removed.
std::size_t clean_log_dir(const std::filesystem::path& dir, std::initializer_list<std::string_view> prefixes,
                          std::optional<std::size_t> keep = std::nullopt);

}  // namespace kivo_sdk::log
