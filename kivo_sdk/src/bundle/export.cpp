/*
 * Collects a user's data, writes it as a zip under a temporary name, publishes that file at the
 * requested path and reports what went in. The user lookup, the collection and the suffix check
 * all come before the export directory is created.
 */
#include "kivo_sdk/bundle/export.hpp"

#include <fmt/format.h>

#include "kivo_sdk/users/registry.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;
using detail::internal_error;

kivo::Result<UserDataExportReport, SdkError> export_user_data(std::string_view user_id, const fs::path& export_path) {
  const users::UserInfo user = KIVO_TRY(users::UserRegistry::find_user(user_id));
  CollectedUserData data = KIVO_TRY(collect_user_data(user));

  // Byte for byte: x.ZIP is refused.
  if (export_path.extension().native() != ".zip") return kivo::err(internal_error("export path must end in .zip"));
  const fs::path dir = export_path.parent_path();
  // A bare name such as out.zip has an empty parent, so there is nothing to create.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return kivo::err(internal_error(fmt::format("failed to create export dir {}: {}", dir.string(), ec.message())));
  }

  const fs::path temp = bundle_side_path(export_path, ".tmp");
  // The write goes to the temporary name, so a failure here leaves no partial zip at the export
  // path.
  KIVO_TRY(write_bundle_zip(temp, data.manifest, data.files));
  KIVO_TRY(publish_bundle(temp, export_path));

  UserDataExportReport report;
  report.export_path = export_path.string();
  report.user_id = user.user_id;
  report.display_name = user.display_name;
  for (const DeviceManifest& d : data.manifest.devices) report.device_sns.push_back(d.device_sn);
  report.items = std::move(data.items);
  return report;
}

}  // namespace kivo_sdk::bundle
