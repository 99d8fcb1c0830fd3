// Removal of a directory tree that never follows a symbolic link: a link is
// removed as a link, wherever it points.
#pragma once

#include <filesystem>
#include <system_error>

namespace kivo_sdk::files {

// Removes `path` and, when it is a directory (not a link to one), everything
// beneath it. A missing path is success. Returns the first error met; the
// removal goes on past entries that fail.
std::error_code remove_tree_nofollow(const std::filesystem::path& path);

}  // namespace kivo_sdk::files
