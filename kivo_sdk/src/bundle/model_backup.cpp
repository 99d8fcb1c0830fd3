#include "kivo_sdk/bundle/model_backup.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "kivo_core/file_ops.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/bundle/work_dirs.hpp"
#include "kivo_sdk/files/remove_tree.hpp"

namespace kivo_sdk::bundle {
namespace {

namespace fs = std::filesystem;

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

kivo::Result<kivo::Unit, SdkError> recover_model_dir(const fs::path& canonical) {
  const fs::path parent = canonical.parent_path();
  const fs::path backup = parent / kModelBackupDirName;
  // A backup left by an earlier run that stopped between its two renames is
  // the only copy of the prior model when the canonical directory is gone:
  // it goes back first. Beside a canonical model it is stale.
  if (exists_no_follow(backup)) {
    if (!exists_no_follow(canonical)) {
      if (kivo_core::file_ops().rename(backup.c_str(), canonical.c_str()) != 0) {
        const std::error_code ec(errno, std::generic_category());
        return kivo::err(SdkError::Internal{
            fmt::format("tactile promote: restore leftover backup {}: {}", backup.string(), ec.message())});
      }
      KIVO_WARN(kModelBackupLogTarget, "tactile promote: restored the prior model from the leftover backup {}",
                backup.string());
    } else {
      (void)files::remove_tree_nofollow(backup);
    }
  }
  (void)remove_abandoned_work_dirs(parent);
  return kivo::Unit{};
}

}  // namespace kivo_sdk::bundle
