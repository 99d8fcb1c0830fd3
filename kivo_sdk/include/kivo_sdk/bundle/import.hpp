// Import of a user-data bundle into the SDK user that owns it. The bundle is
// extracted and checked as a whole first (as a preview does), so nothing is
// written unless all of it passes; then each component is published on its
// own, in this order: the hand models, then per device its contact model, its
// calibration runs and its tactile sensitivity. A failure once publishing has
// begun ends the import and keeps what was published before it. The caller
// holds the SDK user-operation lock (the manager's import does).
//
// Directories are replaced, never edited in place (swap_in_directory): a
// contact model is published into a sibling ".model.partial.{uuid}" and
// swapped in for the live one, which stays loadable until then (where the
// file system cannot swap, it waits as "model.promote-bak" meanwhile); a run
// is copied into ".{run}.partial.{uuid}" and swapped in likewise (the run it
// replaces waiting as ".{run}.old.{uuid}" where there is no swap, and put
// back when the rename fails).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/bundle/manifest.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/users/user_info.hpp"

namespace kivo_sdk::bundle {

// The live copies of users' data above the bundle code that an import must
// keep current: the parameter stores of connected devices and the hand
// models cached for them. The SDK manager gives its own; none is the default.
class LiveUserData {
 public:
  virtual ~LiveUserData() = default;
  // The parameter store of the connected device `sn` while it is bound to
  // `user_id`, or null.
  virtual params::SdkParamStore::Ptr bound_param_store(std::string_view sn, std::string_view user_id) = 0;
  // The user's hand model of `side` was replaced on disk.
  virtual void hand_model_changed(std::string_view user_id, home::HandSide side) = 0;
};

// No device connected, nothing cached.
LiveUserData& no_live_user_data();

struct UserDataImportReport {
  std::string user_id;  // the target user's
  std::string display_name;
  std::vector<std::string> device_sns;  // in manifest order
  std::string imported_at;              // RFC 3339, UTC, offset +00:00
  std::vector<BundleItemReport> items;  // in the order produced
};

kivo::Result<UserDataImportReport, SdkError> import_user_data(const std::filesystem::path& bundle,
                                                              LiveUserData& live = no_live_user_data());

// Bundles below version 3: every present legacy profile of every device is
// reported skipped (legacy_ik_ignored); nothing is written.
void report_legacy_ik(const BundleManifest& manifest, std::vector<BundleItemReport>& items);

// Version 3: the present hand models written as the target's own (skipped
// with default_user_ik_disabled for the default user), each followed by
// `live.hand_model_changed`.
kivo::Result<kivo::Unit, SdkError> import_user_hand_models(const BundleManifest& manifest,
                                                           const users::UserInfo& target,
                                                           const std::filesystem::path& staging,
                                                           std::vector<BundleItemReport>& items,
                                                           LiveUserData& live = no_live_user_data());

// A present contact model published into the target's model directory of
// the device (its own contact.json written anew); nothing otherwise.
kivo::Result<kivo::Unit, SdkError> import_tactile_model(const DeviceManifest& device, std::string_view user_id,
                                                        const std::filesystem::path& staging,
                                                        std::vector<BundleItemReport>& items);

// The present runs copied into the target's calibration-data directory of
// the device (created even when no run is present), each replacing a run of
// the same name.
kivo::Result<kivo::Unit, SdkError> publish_tactile_runs(const DeviceManifest& device, std::string_view user_id,
                                                        const std::filesystem::path& staging,
                                                        std::vector<BundleItemReport>& items);

// The sensitivity as the target's parameter of the device, the parameter
// file written at once: through the store of a connected device bound to the
// target (so that its next save keeps the value), else through a store
// loaded for the glove.
kivo::Result<kivo::Unit, SdkError> import_sensitivity(std::string_view sn, std::string_view user_id, double value,
                                                      LiveUserData& live = no_live_user_data());

// What the bundle lacks, after everything imported: the missing hand models
// (when it has a `user` section), then per device its missing model, its
// missing runs, or one missing run when it lists none.
void report_missing_components(const BundleManifest& manifest, std::vector<BundleItemReport>& items);

}  // namespace kivo_sdk::bundle
