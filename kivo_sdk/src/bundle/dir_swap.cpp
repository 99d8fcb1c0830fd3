/*
 * Puts a freshly built directory in the place of another by one of three routes: a plain rename
 * when the target name is free, a one-step exchange where the file system has it, or two renames
 * through an aside name. Each route syncs the parent directory on success, and a failure carries
 * the step that broke with its errno.
 */
#include "kivo_sdk/bundle/dir_swap.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kivo_core/file_ops.hpp"
#include "kivo_core/files/atomic_write.hpp"
#include "kivo_sdk/files/remove_tree.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;

namespace {

std::error_code swap_errno() { return {errno, std::generic_category()}; }

// Anything at the path, a link included.
bool path_taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The file system has no one-step swap.
bool cannot_exchange(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

}  // namespace

kivo::Result<kivo::Unit, SwapFailure> swap_in_directory(const fs::path& fresh, const fs::path& target,
                                                        const fs::path& aside) {
  kivo_core::FileOps& ops = kivo_core::file_ops();
  const fs::path parent = target.parent_path();
  if (!path_taken(target)) {
    if (ops.rename(fresh.c_str(), target.c_str()) != 0)
      return kivo::err(SwapFailure{SwapStep::MoveIn, swap_errno(), std::nullopt});
    kivo_core::sync_directory(parent);
    return kivo::Unit{};
  }
  if (ops.exchange(fresh.c_str(), target.c_str()) == 0) {
    // Synced before the old tree is deleted, so the swap is recorded on disk first.
    kivo_core::sync_directory(parent);
    (void)files::remove_tree_nofollow(fresh);  // the old directory, now under the fresh one's name
    return kivo::Unit{};
  }
  // errno still belongs to the failed exchange, so it is tested before any other call. Only
  // missing support leads on to the two renames.
  if (!cannot_exchange(errno)) return kivo::err(SwapFailure{SwapStep::MoveIn, swap_errno(), std::nullopt});

  if (ops.rename(target.c_str(), aside.c_str()) != 0)
    return kivo::err(SwapFailure{SwapStep::MoveAside, swap_errno(), std::nullopt});
  // Until this rename succeeds nothing exists at the target, and the old directory sits at the
  // aside path.
  if (ops.rename(fresh.c_str(), target.c_str()) != 0) {
    SwapFailure failure{SwapStep::MoveIn, swap_errno(), std::nullopt};
    // Puts the old directory back. restore_error is set only when that fails too, which tells the
    // caller that the old data is still at the aside path.
    if (ops.rename(aside.c_str(), target.c_str()) != 0) failure.restore_error = swap_errno();
    return kivo::err(failure);
  }
  kivo_core::sync_directory(parent);
  (void)files::remove_tree_nofollow(aside);
  return kivo::Unit{};
}

}  // namespace kivo_sdk::bundle
