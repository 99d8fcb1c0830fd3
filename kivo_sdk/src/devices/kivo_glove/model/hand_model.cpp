/*
 * Finds the URDF text for a hand, preferring a file of the user and ending at the built-in model.
 * hand_model() serves the running glove: it caches the text per side in the store and also writes
 * it to a parameter. resolve_hand_model_offline() leaves that cache and parameter alone, accepts
 * an explicit path and reports which source was used. Both go through resolve_hand_model(), where
 * an empty result means that the built-in model applies.
 */
#include "kivo_sdk/devices/kivo_glove/model/hand_model.hpp"

#include <algorithm>
#include <vector>

#include "kivo_core/files/read_file.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_sdk/files/document_files.hpp"
#include "kivo_sdk/home/layout.hpp"

namespace kivo_sdk::devices::kivo_glove::model {

namespace {

constexpr std::string_view kHandModelPath = "calibration.hand_model_path";
constexpr std::string_view kHandModelContent = "hand_model_content";

home::HandSide home_side(Handedness side) {
  return side == Handedness::Right ? home::HandSide::Right : home::HandSide::Left;
}

// The result of the set is dropped on purpose: the caller goes on with the text it holds even if
// the parameter could not be written.
void store_content(params::SdkParamStore& store, std::string_view text) {
  (void)store.set(kHandModelContent, toml::value<std::string>(std::string(text)));
}

// Whether the path's text names the other hand: for the right side it holds
// "left" and not "right" (ASCII letters compared in lower case), and the
// other way round.
bool looks_like_opposite_hand(const std::string& path, Handedness side) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const bool left = lower.find("left") != std::string::npos;
  const bool right = lower.find("right") != std::string::npos;
  // The whole path is searched, directories included. A path with both words or neither passes for
  // either side: "models/hand.urdf" is accepted for both.
  return side == Handedness::Right ? left && !right : right && !left;
}

struct Candidate {
  std::string_view label;
  std::filesystem::path path;
};

// Gives one candidate at most. A custom path wins if it is neither a managed nor an extra user
// path, and it is not tested for existence here, so a missing file shows up as a read failure.
// Otherwise the user's own file for the side is taken if it exists.
std::vector<Candidate> candidates(const params::SdkParamStore& store, std::string_view user, Handedness side) {
  std::optional<std::string> custom;
  if (params::TomlNode v = store.get(kHandModelPath)) {
    if (const auto* s = v->as_string(); s && !s->get().empty()) custom = s->get();
  }
  if (custom && !home::is_managed_hand_model_path(user, *custom) &&
      !home::is_extra_user_hand_model_path(user, *custom)) {
    return {{"custom hand_model_path", *custom}};
  }
  auto own = home::user_hand_model_file(user, home_side(side));
  std::error_code ec;
  // The overload with an error code returns false when the path cannot be examined, where the
  // other one would throw.
  if (own.ok() && std::filesystem::exists(own.value(), ec)) return {{"user hand model", own.value()}};
  return {};
}

}  // namespace

HandModelText hand_model(params::SdkParamStore& store, std::uint8_t side_value) {
  const Handedness side = side_value == 1 ? Handedness::Right : Handedness::Left;
  const std::size_t slot = side == Handedness::Right ? 1 : 0;
  // The cache is asked first, so files are searched only while the slot for this side is empty.
  if (HandModelText cached = store.cached_hand_model(slot)) return cached;
  std::string text;
  if (auto user = resolve_hand_model(store, side, "online", true)) {
    text = std::move(user->text);
  } else {
    KIVO_INFO(kSharedTarget, "hand_model: using built-in {} hand URDF", side == Handedness::Right ? "RIGHT" : "LEFT");
    text = std::string(builtin_hand_urdf(side));
    // The built-in text is written to the parameter too, so that it reflects the model in use
    // whichever source won. For a user file resolve_hand_model() has already done this.
    store_content(store, text);
  }
  return store.fill_hand_model(slot, std::make_shared<const std::string>(std::move(text)));
}

// An unbound store, the empty default user and a candidate that is rejected or unreadable all end
// in an empty result, not an error. The mode only labels the log lines.
std::optional<ResolvedHandModel> resolve_hand_model(params::SdkParamStore& store, Handedness side,
                                                    std::string_view mode, bool write_back) {
  auto bound = store.bound_user_id();
  if (!bound.ok()) {
    KIVO_WARN(kSharedTarget, "{} hand_model: SDK user unavailable (store unbound); using built-in default URDF", mode);
    return std::nullopt;
  }
  const std::string& user = bound.value();
  if (user.empty()) {
    KIVO_INFO(kSharedTarget, "{} hand_model: default SDK user uses built-in default URDF", mode);
    return std::nullopt;
  }
  for (const Candidate& c : candidates(store, user, side)) {
    const std::string path = c.path.string();
    if (looks_like_opposite_hand(path, side)) {
      KIVO_WARN(kSharedTarget,
                "{} hand_model: hand_side={} but selected URDF path looks like opposite hand ({}), ignoring it", mode,
                debug_name(side), path);
      continue;
    }
    KIVO_INFO(kSharedTarget, "{} hand_model: loading {} from {}", mode, c.label, path);
    auto text = kivo_core::read_whole_file(c.path, files::kUrdfDocumentLimit);
    if (!text.ok()) {
      KIVO_WARN(kSharedTarget, "{} hand_model: failed to read {} ({}), trying fallback: {}", mode, c.label, path,
                text.error().message());
      continue;
    }
    // This has to come before the text is moved into the result below. Offline callers pass false,
    // which leaves the store's parameter as it was.
    if (write_back) store_content(store, text.value());
    return ResolvedHandModel{std::move(text).value(), std::string(c.label), c.path};
  }
  return std::nullopt;
}

kivo::Result<OfflineHandModel, SdkError> resolve_hand_model_offline(params::SdkParamStore& store, Handedness side,
                                                                    const std::optional<std::string>& explicit_path) {
  // An explicit path is binding: if it cannot be read the call fails instead of falling back to
  // another model. Nor is its name compared with the side.
  if (explicit_path) {
    auto text = kivo_core::read_whole_file(*explicit_path, files::kUrdfDocumentLimit);
    if (!text.ok()) {
      return kivo::err(SdkError(SdkError::Internal{
          fmt::format("failed to read explicit urdf_path ({}): {}", *explicit_path, text.error().message())}));
    }
    return OfflineHandModel{std::make_shared<const std::string>(std::move(text).value()), UrdfSource::Explicit,
                            *explicit_path};
  }
  if (auto user = resolve_hand_model(store, side, "offline", false)) {
    return OfflineHandModel{std::make_shared<const std::string>(std::move(user->text)), UrdfSource::UserStore,
                            user->path.string()};
  }
  KIVO_WARN(kSharedTarget, "offline hand_model: SN={} using built-in default URDF for {}", store.device_sn(),
            debug_name(side));
  return OfflineHandModel{std::make_shared<const std::string>(builtin_hand_urdf(side)), UrdfSource::BuiltIn,
                          std::nullopt};
}

}  // namespace kivo_sdk::devices::kivo_glove::model
