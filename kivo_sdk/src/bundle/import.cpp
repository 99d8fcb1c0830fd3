// The import's sequence: extraction and checks, the target user, then each
// component in turn, and the report.
#include "kivo_sdk/bundle/import.hpp"

#include "kivo_client/device_class.hpp"
#include "kivo_sdk/bundle/extract.hpp"
#include "kivo_sdk/bundle/safe_names.hpp"
#include "kivo_sdk/bundle/staged_checks.hpp"
#include "kivo_sdk/bundle/staging.hpp"
#include "kivo_sdk/users/user_ops.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImportedSensitivityKey = "algorithms.tactile_binary.sensitivity";

class NoLiveUserData final : public LiveUserData {
 public:
  params::SdkParamStore::Ptr bound_param_store(std::string_view, std::string_view) override { return nullptr; }
  void hand_model_changed(std::string_view, home::HandSide) override {}
};

BundleItemReport import_item(std::string_view key, std::optional<std::string> sn, std::optional<std::string> detail,
                             ComponentState state, std::optional<ComponentReason> reason = std::nullopt) {
  return BundleItemReport{std::string(key), std::move(sn), std::move(detail), state, reason};
}

}  // namespace

LiveUserData& no_live_user_data() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* none = new NoLiveUserData();
  return *none;
}

// Adds one Skipped item for each present legacy IK profile, with its file name as the detail. It
// only reports; no profile file is read or written.
void report_legacy_ik(const BundleManifest& m, std::vector<BundleItemReport>& items) {
  for (const DeviceManifest& d : m.devices) {
    if (!d.ik) continue;
    for (const auto& [name, profile] : d.ik->profiles) {  // ascending by name
      if (profile.state != ComponentState::Present) continue;
      items.push_back(import_item(legacy_hand_model_key(name), d.device_sn, profile.filename, ComponentState::Skipped,
                                  ComponentReason::LegacyIkIgnored));
    }
  }
}

// Adds items for what the manifest marks as missing, with the reason it recorded. Present
// components are left to the import steps, so they are not listed twice.
void report_missing_components(const BundleManifest& m, std::vector<BundleItemReport>& items) {
  if (m.user) {
    for (home::HandSide side : {home::HandSide::Left, home::HandSide::Right}) {
      const HandModelFileMeta& meta =
          side == home::HandSide::Left ? m.user->hand_models.left : m.user->hand_models.right;
      if (meta.state == ComponentState::Missing)
        items.push_back(
            import_item(hand_model_key(side), std::nullopt, std::nullopt, ComponentState::Missing, meta.reason));
    }
  }
  for (const DeviceManifest& d : m.devices) {
    const ModelMeta& model = d.tactile.model;
    if (model.state == ComponentState::Missing)
      items.push_back(import_item(kTactileModelKey, d.device_sn, std::nullopt, ComponentState::Missing, model.reason));
    for (const RunMeta& run : d.tactile.runs)
      if (run.state == ComponentState::Missing)
        items.push_back(import_item(kTactileRunKey, d.device_sn, std::nullopt, ComponentState::Missing, run.reason));
    // An empty run list has no entry to carry a reason, so the device gets a single Missing item
    // without one.
    if (d.tactile.runs.empty())
      items.push_back(import_item(kTactileRunKey, d.device_sn, std::nullopt, ComponentState::Missing));
  }
}

kivo::Result<kivo::Unit, SdkError> import_sensitivity(std::string_view sn, std::string_view user_id, double value,
                                                      LiveUserData& live) {
  std::vector<params::ParamItem> params;
  params.push_back(
      params::ParamItem{std::string(kImportedSensitivityKey), std::make_unique<toml::value<double>>(value)});
  params::SdkParamStore::Ptr store = live.bound_param_store(sn, user_id);
  // Loaded only when no live store is bound. Going through the bound one first lets a running
  // session's store take the change directly.
  if (!store) store = KIVO_TRY(params::SdkParamStore::load(sn, kivo_client::device_class::kGlove, user_id));
  return store->set_many(user_id, params);
}

// Runs the whole import and reports every item. The first error returns without a report, and
// components written before it are not undone here.
kivo::Result<UserDataImportReport, SdkError> import_user_data(const fs::path& bundle, LiveUserData& live) {
  const StagingGuard staging(KIVO_TRY(create_bundle_staging_dir()));
  const BundleManifest m = KIVO_TRY(extract_user_data_bundle(bundle, staging.path()));
  // Both the manifest checks and this one come before the target user is looked up or made, so a
  // bundle they reject gets no further than staging.
  KIVO_TRY(verify_staged_bundle(m, staging.path()));
  const users::UserInfo target =
      KIVO_TRY(users::ensure_bundle_owner_user(m.owner.sdk_user_id, m.owner.display_name, std::nullopt));

  std::vector<BundleItemReport> items;
  // Manifests older than the current version have their legacy IK profiles reported as skipped;
  // others go through the hand model import.
  if (m.manifest_version < kManifestVersion) report_legacy_ik(m, items);
  else KIVO_TRY(import_user_hand_models(m, target, staging.path(), items, live));
  for (const DeviceManifest& d : m.devices) {
    KIVO_TRY(require_safe_path_segment(d.device_sn));
    KIVO_TRY(import_tactile_model(d, target.user_id, staging.path(), items));
    const std::optional<double> sensitivity = d.tactile.params.sensitivity;
    // A present model is enough to report the parameters as Present even without a sensitivity
    // value; in that case no value is written below. Only when both are absent is the item
    // Missing.
    if (sensitivity || d.tactile.model.state == ComponentState::Present)
      items.push_back(import_item(kTactileParamsKey, d.device_sn, std::nullopt, ComponentState::Present));
    else
      items.push_back(import_item(kTactileParamsKey, d.device_sn, std::nullopt, ComponentState::Missing,
                                  ComponentReason::ParamMissing));
    KIVO_TRY(publish_tactile_runs(d, target.user_id, staging.path(), items));
    // Written after the device's model and runs, and only when the manifest gives a value, so
    // otherwise this step leaves the parameter alone.
    if (sensitivity) KIVO_TRY(import_sensitivity(d.device_sn, target.user_id, *sensitivity, live));
  }
  // Comes last, so missing items follow those of the imported components whatever device they
  // belong to.
  report_missing_components(m, items);

  UserDataImportReport report;
  report.user_id = target.user_id;
  report.display_name = target.display_name;
  for (const DeviceManifest& d : m.devices) report.device_sns.push_back(d.device_sn);
  report.imported_at = users::now_rfc3339();
  report.items = std::move(items);
  return report;
}

}  // namespace kivo_sdk::bundle
