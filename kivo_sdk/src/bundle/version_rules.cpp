/*
 * Holds the rules that depend on a bundle's manifest version. A version above the supported one is
 * refused, the current one must have a user section and no legacy IK entries, and older ones may
 * lack the first and carry the second.
 */
#include "kivo_sdk/bundle/version_rules.hpp"

#include <fmt/format.h>

#include "kivo_sdk/bundle/safe_names.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

kivo::Result<kivo::Unit, SdkError> check_manifest_version(const BundleManifest& manifest) {
  if (manifest.manifest_version > kManifestVersion)
    return kivo::err(detail::invalid_data_error(fmt::format("bundle manifest version {} is newer than supported {}",
                                                            manifest.manifest_version, kManifestVersion)));
  if (manifest.manifest_version == kManifestVersion && !manifest.user)
    return kivo::err(detail::invalid_data_error("v3 bundle missing user hand model section"));
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, SdkError> check_legacy_ik(std::uint32_t manifest_version, const DeviceManifest& device) {
  if (!device.ik) return kivo::Unit{};
  if (manifest_version >= kManifestVersion)
    return kivo::err(detail::invalid_data_error(
        fmt::format("v3 bundle device {} must not contain legacy IK entries", device.device_sn)));
  // The active profile and the profile names must each be a safe path segment; the first that is
  // not ends the check.
  if (device.ik->active_profile) KIVO_TRY(require_safe_path_segment(*device.ik->active_profile));
  for (const auto& [name, file] : device.ik->profiles) KIVO_TRY(require_safe_path_segment(name));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::bundle
