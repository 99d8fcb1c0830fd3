/*
 * Deletes a user's directory in two steps: a quick rename to a dot-prefixed sibling, then the
 * removal of the whole tree. The path returned by the first step is the input of the second, and
 * until the second runs the rename can be undone.
 */
#include "kivo_sdk/users/user_dirs.hpp"

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>

#include "kivo_core/files/uuid.hpp"
#include "kivo_sdk/files/remove_tree.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::users {

namespace fs = std::filesystem;

kivo::Result<std::optional<fs::path>, SdkError> move_user_dir_aside(std::string_view user_id) {
  const fs::path dir = KIVO_TRY(home::user_dir(user_id));
  // Staying in the same parent keeps this a plain rename, not a copy between file systems; the
  // random part avoids leftovers of earlier removals.
  const fs::path aside = dir.parent_path() / fmt::format(".{}.removing.{}", user_id, kivo_core::random_uuid_simple());
  if (std::rename(dir.c_str(), aside.c_str()) != 0) {
    const int e = errno;
    // A user without a directory is no error: the empty result tells the caller there is nothing
    // to delete or move back.
    if (e == ENOENT) return std::optional<fs::path>{};
    return kivo::err(detail::internal_error(
        fmt::format("failed to remove SDK user directory {}; user registry was left unchanged, retry delete_user: {}",
                    dir.string(), detail::system_error_text(detail::errno_code(e)))));
  }
  return std::optional<fs::path>{aside};
}

kivo::Result<kivo::Unit, SdkError> remove_moved_user_dir(const fs::path& aside) {
  if (const std::error_code ec = files::remove_tree_nofollow(aside))
    return kivo::err(detail::internal_error(
        fmt::format("failed to remove SDK user directory {}: {}", aside.string(), detail::system_error_text(ec))));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::users
