/*
 * Gives each import a private staging directory under the temporary root.
 * create_bundle_staging_dir first sweeps out the staging directories that are no longer held, then
 * makes a held one of its own, so that the sweep of another import leaves it alone. The hold
 * passes to the caller inside the StagingGuard.
 */
#include "kivo_sdk/bundle/staging.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "kivo_core/files/uuid.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/bundle/export.hpp"
#include "kivo_sdk/files/remove_tree.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;

namespace {

SdkError staging_error(const fs::path& path, const std::error_code& ec) {
  return detail::internal_error(fmt::format("failed to create staging dir {}: {}", path.string(), ec.message()));
}

constexpr std::string_view kStagingPrefix = "kivo-user-data-";

// Tries with fresh names when another process swept the new directory away
// before it was held.
constexpr int kCreateAttempts = 3;

}  // namespace

fs::path bundle_temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset; otherwise the root would be an empty path.
  if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
  return fs::path("/tmp");
}

std::vector<fs::path> remove_abandoned_staging_dirs(const fs::path& root) {
  auto removed =
      files::remove_unheld_dirs(root, [](std::string_view name) { return name.starts_with(kStagingPrefix); });
  for (const fs::path& dir : removed)
    KIVO_INFO(kBundleLogTarget, "removed the staging directory {} of an import that ended", dir.string());
  return removed;
}

kivo::Result<StagingGuard, SdkError> create_bundle_staging_dir() {
  const fs::path root = bundle_temp_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return kivo::err(staging_error(root / kStagingPrefix, ec));
  (void)remove_abandoned_staging_dirs(root);
  for (int attempt = 1;; ++attempt) {
    const fs::path staging = root / fmt::format("{}{}-{}", kStagingPrefix, ::getpid(), kivo_core::random_uuid_simple());
    auto held = files::make_held_dir(staging, 0700);
    if (held) return StagingGuard(std::move(*held));
    // Only a directory that vanished before it was held is worth another try; any other error, or
    // the third such loss, ends the call.
    if (held.error() != std::errc::no_such_file_or_directory || attempt == kCreateAttempts)
      return kivo::err(staging_error(staging, held.error()));
  }
}

void remove_bundle_staging_dir(const fs::path& staging) noexcept {
  // An empty path means there is nothing to remove, and a failed removal is ignored.
  if (!staging.empty()) (void)files::remove_tree_nofollow(staging);
}

}  // namespace kivo_sdk::bundle
