// Preview of a user-data bundle: the bundle extracted into its own staging
// directory and checked exactly as an import checks it, then what it holds
// reported. Nothing of the SDK's data is read or changed, and no lock is
// taken; the staging directory is gone when the call returns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/bundle/manifest.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::bundle {

struct UserDataPreview {
  std::string sdk_user_id;  // the owner's, empty for the default user
  std::string display_name;
  std::vector<std::string> device_sns;  // in manifest order
  std::string created_at;               // the manifest's text, unchanged
  std::vector<BundleItemReport> items;
};

// The owner an import would write into: the default user for the empty id;
// otherwise the display name, trimmed of white space, must not be empty
// (Internal "bundle owner display_name must not be empty").
kivo::Result<kivo::Unit, SdkError> check_bundle_owner(const OwnerMeta& owner);

// The items a preview reports: the version-3 hand models, then per device
// its legacy profiles (below version 3), tactile.model, tactile.params and
// one tactile.run per run (or one missing when it has none).
std::vector<BundleItemReport> build_preview_items(const BundleManifest& manifest);

kivo::Result<UserDataPreview, SdkError> preview_user_data(const std::filesystem::path& bundle);

}  // namespace kivo_sdk::bundle
