// The private directory a bundle is extracted into before anything of it is
// read: "kivo-user-data-{pid}-{uuid}" in the system temporary directory
// (TMPDIR, else /tmp), made with mode 0700 under a name no one else holds.
// The operation that made it removes it with its contents when it ends.
#pragma once

#include <filesystem>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::bundle {

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path bundle_temp_root();

// Makes the temporary directory's missing ancestors and then the staging
// directory itself; a name that exists already is a failure, never reused.
// Error: Internal "failed to create staging dir {}: {}".
kivo::Result<std::filesystem::path, SdkError> create_bundle_staging_dir();

// Removes the tree without following a link in it (a link is removed, never
// what it points to); a failure is ignored.
void remove_bundle_staging_dir(const std::filesystem::path& staging) noexcept;

// Removes its staging directory when it goes.
class StagingGuard {
 public:
  explicit StagingGuard(std::filesystem::path staging) : staging_(std::move(staging)) {}
  ~StagingGuard() { remove_bundle_staging_dir(staging_); }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  const std::filesystem::path& path() const noexcept { return staging_; }

 private:
  std::filesystem::path staging_;
};

}  // namespace kivo_sdk::bundle
