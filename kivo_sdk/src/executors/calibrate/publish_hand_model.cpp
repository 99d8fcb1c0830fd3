// The calibrated URDF as the user's hand model.
#include <fmt/format.h>

#include <array>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/executors/calibrate/calibrate_executor.hpp"
#include "kivo_sdk/executors/calibrate/collector.hpp"
#include "kivo_sdk/home/hand_model.hpp"
#include "kivo_sdk/home/layout.hpp"

namespace kivo_sdk::executors::calibrate {
namespace {

// Keys of the hand-profile era, gone since one model per side.
constexpr std::array<std::string_view, 5> kLegacyKeys{
    "calibration.hand_profile", "calibration.hand_model_paths.zuvezave", "calibration.hand_model_paths.zuvezave2",
    "calibration.hand_model_paths.hand_1", "calibration.hand_model_paths.hand_2"};

// The user's own choice of a hand-model file outside the managed ones.
bool explicit_model_path(const params::SdkParamStore& store, std::string_view user_id) {
  const params::TomlNode node = store.get("calibration.hand_model_path");
  const auto* text = node ? node->as_string() : nullptr;
  // An absent, non-string or empty value counts as no choice.
  if (!text || text->get().empty()) return false;
  const std::filesystem::path path(text->get());
  // A path to one of the managed files is not a separate choice, so the new model still takes
  // effect.
  return !home::is_managed_hand_model_path(user_id, path) && !home::is_extra_user_hand_model_path(user_id, path);
}

}  // namespace

kivo::Result<std::filesystem::path, SdkError> publish_hand_model(params::SdkParamStore& store,
                                                                 hub::SubscriptionHub& hub, std::string_view user_id,
                                                                 Handedness side, std::string_view urdf) {
  const home::HandSide file_side = side == Handedness::Left ? home::HandSide::Left : home::HandSide::Right;
  // Done before any parameter changes: a failure returns with the store and hub untouched.
  auto published = home::publish_user_hand_model(user_id, file_side, urdf);
  if (!published) {
    return kivo::err(
        calibrate_error(0x4207, fmt::format("Failed to publish calibrated hand model: {}", published.error())));
  }
  // With an explicit path the content parameter stays as it was, so calibration does not override
  // the user's file.
  if (!explicit_model_path(store, user_id)) {
    (void)store.set("hand_model_content", toml::value<std::string>(std::string(urdf)));
  }
  bool removed = false;
  // remove() must stand left of the ||. In the other order, the first hit would short-circuit the
  // expression and leave the later keys in place.
  for (const auto key : kLegacyKeys) removed = store.remove(key) != nullptr || removed;
  if (removed) {
    // Failing to save the cleanup is only logged, since the model itself is already published.
    if (auto flushed = store.flush(user_id); !flushed) {
      KIVO_WARN(kEntryLogTarget, "[calibrate] failed to persist legacy IK param cleanup: {}", flushed.error());
    } else {
      KIVO_INFO(kEntryLogTarget, "[calibrate] removed legacy hand profile params from user params");
    }
  }
  // Comes last, so the file and parameter are already updated when the hub marks the change.
  hub.mark_user_hand_urdf_updated(user_id, static_cast<std::uint8_t>(side));
  return std::move(published).value();
}

}  // namespace kivo_sdk::executors::calibrate
