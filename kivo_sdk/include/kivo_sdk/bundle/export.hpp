// Export of one SDK user's calibration data as a user-data bundle: the two
// hand models and, per glove serial number found in the user's directories,
// the contact model, the tactile sensitivity and the newest complete
// calibration run. The caller holds the SDK user-operation lock (the
// manager's export does). Only the export file is written, through a
// temporary ".{name}.{uuid}.tmp" beside it and, while an existing file is
// replaced, its backup ".{name}.{uuid}.old".
//
// Nothing is read through a symbolic link: a link where a hand model, a model
// file or a bag should be counts as no file. A bag above the 64 MiB a reader
// extracts is not exported (its run is skipped with invalid_bag_contract), and
// an archive whose entries would pass the 2 GiB a reader extracts is refused,
// so that every bundle written can be imported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/bundle/manifest.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/users/user_info.hpp"

namespace kivo_sdk::bundle {

inline constexpr std::string_view kBundleLogTarget = log_target::kBundleTarget;

// A file to pack: where it is read from and its entry in the archive.
struct CollectedFile {
  std::filesystem::path source;
  std::string entry;
  std::uint64_t size = 0;  // as read when collected
};

struct CollectedUserData {
  BundleManifest manifest;
  std::vector<CollectedFile> files;
  std::vector<BundleItemReport> items;
};

struct UserDataExportReport {
  std::string export_path;
  std::string user_id;
  std::string display_name;
  std::vector<std::string> device_sns;  // ascending, as in the manifest
  std::vector<BundleItemReport> items;  // in the order produced
};

// Looks the user up, collects its data, checks the path (extension exactly
// "zip"; missing directories created) and writes and publishes the bundle.
kivo::Result<UserDataExportReport, SdkError> export_user_data(std::string_view user_id,
                                                              const std::filesystem::path& export_path);

// The manifest, the files and the report items of a user's data, or
// Internal "no calibration data found for user {display name}".
kivo::Result<CollectedUserData, SdkError> collect_user_data(const users::UserInfo& user);

// Writes manifest.json and then every file, each deflated, into `zip_path`;
// on a failure the file is removed. Entries passing `max_total` bytes in all
// fail with "user data bundle exceeds {max_total} bytes".
kivo::Result<kivo::Unit, SdkError> write_bundle_zip(const std::filesystem::path& zip_path,
                                                    const BundleManifest& manifest,
                                                    const std::vector<CollectedFile>& files,
                                                    std::uint64_t max_total = kMaxBundleBytes);

// Moves the finished temporary file to the export path, keeping an existing
// file as a backup until the move is done and putting it back when it fails.
kivo::Result<kivo::Unit, SdkError> publish_bundle(const std::filesystem::path& temp,
                                                  const std::filesystem::path& export_path);

// ".{name}.{uuid}{suffix}" beside the export path (name: its last component,
// or user_data.zip without one); suffix ".tmp" or ".old".
std::filesystem::path bundle_side_path(const std::filesystem::path& export_path, std::string_view suffix);

}  // namespace kivo_sdk::bundle
