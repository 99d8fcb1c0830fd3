/*
 * Describes the contents of a bundle as a list of report items. The bundle is extracted into a
 * staging directory first, because that step yields the manifest which the staged files are then
 * verified against. Only after the owner check is the manifest turned into items, so any failure
 * returns an error and no partial preview.
 */
#include "kivo_sdk/bundle/preview.hpp"

#include "kivo_core/text/trim.hpp"
#include "kivo_sdk/bundle/extract.hpp"
#include "kivo_sdk/bundle/staged_checks.hpp"
#include "kivo_sdk/bundle/staging.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

// A bundle without a user id passes whatever its display name is. With an id, a name made only of
// white space is refused.
kivo::Result<kivo::Unit, SdkError> check_bundle_owner(const OwnerMeta& owner) {
  if (owner.sdk_user_id.empty()) return kivo::Unit{};
  if (kivo_core::text::trim_unicode_white_space(owner.display_name).empty())
    return kivo::err(detail::internal_error("bundle owner display_name must not be empty"));
  return kivo::Unit{};
}

std::vector<BundleItemReport> build_preview_items(const BundleManifest& m) {
  std::vector<BundleItemReport> items;
  // Hand models are listed only for the current manifest version, and then for both sides, even
  // when a model is missing.
  if (m.manifest_version == kManifestVersion && m.user) {
    for (home::HandSide side : {home::HandSide::Left, home::HandSide::Right}) {
      const HandModelFileMeta& meta =
          side == home::HandSide::Left ? m.user->hand_models.left : m.user->hand_models.right;
      items.push_back({std::string(hand_model_key(side)), std::nullopt, meta.path, meta.state, meta.reason});
    }
  }
  for (const DeviceManifest& d : m.devices) {
    // In older manifests the present IK profiles are listed as skipped, so the reader of the
    // preview learns that they will not be used.
    if (m.manifest_version < kManifestVersion && d.ik) {
      for (const auto& [name, profile] : d.ik->profiles) {  // ascending by name
        if (profile.state != ComponentState::Present) continue;
        items.push_back({legacy_hand_model_key(name), d.device_sn, profile.filename, ComponentState::Skipped,
                         ComponentReason::LegacyIkIgnored});
      }
    }
    const ModelMeta& model = d.tactile.model;
    items.push_back({std::string(kTactileModelKey), d.device_sn, std::nullopt, model.state, model.reason});
    // A present model is enough to report the parameters as present, even when no sensitivity was
    // stored.
    if (d.tactile.params.sensitivity || model.state == ComponentState::Present)
      items.push_back(
          {std::string(kTactileParamsKey), d.device_sn, std::nullopt, ComponentState::Present, std::nullopt});
    else
      items.push_back({std::string(kTactileParamsKey), d.device_sn, std::nullopt, ComponentState::Missing,
                       ComponentReason::ParamMissing});
    for (const RunMeta& run : d.tactile.runs)
      items.push_back({std::string(kTactileRunKey), d.device_sn, run.name, run.state, run.reason});
    // A device without runs still gets one missing entry, so with no legacy profiles it yields
    // three items: model, parameters and run.
    if (d.tactile.runs.empty())
      items.push_back({std::string(kTactileRunKey), d.device_sn, std::nullopt, ComponentState::Missing, std::nullopt});
  }
  return items;
}

kivo::Result<UserDataPreview, SdkError> preview_user_data(const std::filesystem::path& bundle) {
  // Declared first so the staging directory stays guarded through every step below, early error
  // returns included.
  const StagingGuard staging(KIVO_TRY(create_bundle_staging_dir()));
  const BundleManifest manifest = KIVO_TRY(extract_user_data_bundle(bundle, staging.path()));
  KIVO_TRY(verify_staged_bundle(manifest, staging.path()));
  KIVO_TRY(check_bundle_owner(manifest.owner));
  UserDataPreview out;
  out.sdk_user_id = manifest.owner.sdk_user_id;
  out.display_name = manifest.owner.display_name;
  for (const DeviceManifest& d : manifest.devices) out.device_sns.push_back(d.device_sn);
  out.created_at = manifest.created_at;
  out.items = build_preview_items(manifest);
  return out;
}

}  // namespace kivo_sdk::bundle
