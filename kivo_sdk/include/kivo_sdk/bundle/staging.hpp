// The private directory a bundle is extracted into before anything of it is
// read: "kivo-user-data-{pid}-{uuid}" in the system temporary directory
// (TMPDIR, else /tmp), made with mode 0700 under a name no one else holds.
// The operation that made it holds it (HeldDir) and removes it with its
// contents when it ends; the directories of operations that were killed are
// removed by the next one that makes its own.
#pragma once

#include <filesystem>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/files/held_dir.hpp"

namespace kivo_sdk::bundle {

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path bundle_temp_root();

// Removes the tree without following a link in it (a link is removed, never
// what it points to); a failure is ignored.
void remove_bundle_staging_dir(const std::filesystem::path& staging) noexcept;

// A staging directory held by this process; removed when it goes.
class StagingGuard {
 public:
  explicit StagingGuard(files::HeldDir dir) : dir_(std::move(dir)) {}
  StagingGuard(StagingGuard&&) noexcept = default;
  StagingGuard& operator=(StagingGuard&&) = delete;
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard() {
    if (!dir_.path().empty()) remove_bundle_staging_dir(dir_.path());
  }
  const std::filesystem::path& path() const noexcept { return dir_.path(); }

 private:
  files::HeldDir dir_;
};

// The staging directories in `root` that no live process holds (left by
// killed imports and previews), removed; returns them.
std::vector<std::filesystem::path> remove_abandoned_staging_dirs(const std::filesystem::path& root);

// Makes the temporary directory's missing ancestors, removes the abandoned
// staging directories in it, then makes and holds the staging directory
// itself; a name that exists already is a failure, never reused.
// Error: Internal "failed to create staging dir {}: {}".
kivo::Result<StagingGuard, SdkError> create_bundle_staging_dir();

}  // namespace kivo_sdk::bundle
