// The version-3 hand models of an imported bundle, written as the target's own.
#include <fmt/format.h>

#include "kivo_sdk/bundle/import.hpp"
#include "kivo_sdk/bundle/safe_names.hpp"
#include "kivo_sdk/bundle/staged_checks.hpp"
#include "kivo_sdk/home/hand_model.hpp"
#include "kivo_tactile_calibrator/file_io.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;
using detail::internal_error;
using detail::invalid_data_error;

// Takes each hand through the same steps: check the manifest path, read the staged file, publish
// it for the target user, then notify and report. Left goes first, and a failure on the right does
// not undo it.
kivo::Result<kivo::Unit, SdkError> import_user_hand_models(const BundleManifest& m, const users::UserInfo& target,
                                                           const fs::path& staging,
                                                           std::vector<BundleItemReport>& items, LiveUserData& live) {
  if (!m.user) return kivo::Unit{};
  // An empty user id is treated like the default user, who gets no hand models from a bundle:
  // present ones are reported as Skipped.
  const bool default_target = target.is_default || target.user_id.empty();
  for (home::HandSide side : {home::HandSide::Left, home::HandSide::Right}) {
    const HandModelFileMeta& meta = side == home::HandSide::Left ? m.user->hand_models.left : m.user->hand_models.right;
    // Missing sides get their item from report_missing_components.
    if (meta.state != ComponentState::Present) continue;
    const std::string_view key = hand_model_key(side);
    if (default_target) {
      items.push_back({std::string(key), std::nullopt, std::nullopt, ComponentState::Skipped,
                       ComponentReason::DefaultUserIkDisabled});
      continue;
    }
    if (!meta.path) return kivo::err(internal_error(fmt::format("present {} missing path", key)));
    const std::string expected = hand_model_entry(side);
    // An unsafe path yields no value, which also differs from the expected name, so this one
    // comparison refuses both unsafe and misplaced paths.
    if (safe_relative_path(*meta.path) != expected)
      return kivo::err(
          invalid_data_error(fmt::format("hand model path {} does not match expected {}", *meta.path, expected)));
    const fs::path staged = staging / expected;
    // Uses the expected name, already shown equal to the cleaned manifest path, and caps the size
    // read.
    auto bytes = kivo_tactile_calibrator::read_regular_file(staged, kMaxEntryBytes);
    if (!bytes)
      return kivo::err(
          internal_error(fmt::format("failed to read {}: {}", staged.string(), describe_read_failure(bytes.error()))));
    const std::string_view urdf(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const fs::path written = KIVO_TRY(home::publish_user_hand_model(target.user_id, side, urdf));
    // Sent only after publishing succeeded, so a listener that reloads at this point finds the new
    // file.
    live.hand_model_changed(target.user_id, side);
    items.push_back({std::string(key), std::nullopt, written.string(), ComponentState::Present, std::nullopt});
  }
  return kivo::Unit{};
}

}  // namespace kivo_sdk::bundle
