// The checks of a calibrate request before anything is collected.
#include <fmt/format.h>

#include "kivo_core/error_def/debug_text.hpp"
#include "kivo_core/text/trim.hpp"
#include "kivo_sdk/executors/calibrate/calibrate_executor.hpp"
#include "kivo_sdk/executors/calibrate/collector.hpp"

namespace kivo_sdk::executors::calibrate {
namespace {

// The separator is written before each entry but the first, so an empty span gives "[]" and one
// name has no comma.
std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    kivo_core::error_def::append_debug(out, std::string_view(names[i]));
  }
  return out + "]";
}

}  // namespace

// KivoSdk leaves the switch and shares the final return with values outside the enum.
// parse_recording_source compares its input with these strings, so changing one changes what
// callers may pass as well as what a recording stores as its source.
std::string_view recording_source_text(RecordingSource s) {
  switch (s) {
    case RecordingSource::KivoCli: return "kivo_cli";
    case RecordingSource::KivoStudio: return "kivo_studio";
    case RecordingSource::KivoSdk: break;
  }
  return "kivo_sdk";
}

// A parameter that was not given means KivoSdk. A value that is not text and a text that matches
// no source both end in 0x410A. The match is exact, so "Kivo_cli" or a name with a space around it
// is refused.
kivo::Result<RecordingSource, SdkError> parse_recording_source(const params::ParamValue* value) {
  if (!value) return RecordingSource::KivoSdk;
  const auto text = value->to_string();
  if (!text) {
    return kivo::err(calibrate_error(
        0x410A, "Invalid recording_source parameter type; expected kivo_cli, kivo_studio, or kivo_sdk"));
  }
  for (const auto s : {RecordingSource::KivoCli, RecordingSource::KivoStudio, RecordingSource::KivoSdk}) {
    if (*text == recording_source_text(s)) return s;
  }
  std::string shown;
  kivo_core::error_def::append_debug(shown, std::string_view(*text));
  return kivo::err(calibrate_error(
      0x410A, fmt::format("invalid recording_source {}; expected kivo_cli, kivo_studio, or kivo_sdk", shown)));
}

// White space around the name is dropped before the comparison, so " zuvezave " is accepted and
// returned as "zuvezave". A wrong type gives 0x4107 and a wrong name 0x4106, whose message quotes
// the text as it was passed.
kivo::Result<std::string, SdkError> parse_hand_profile(const params::ParamValue& value) {
  const auto text = value.to_string();
  if (!text) {
    return kivo::err(
        calibrate_error(0x4107, "Invalid hand_profile parameter type; expected string zuvezave or zuvezave2"));
  }
  const std::string_view trimmed = kivo_core::text::trim_unicode_white_space(*text);
  if (trimmed != "zuvezave" && trimmed != "zuvezave2") {
    return kivo::err(
        calibrate_error(0x4106, fmt::format("Invalid hand_profile \"{}\"; expected zuvezave or zuvezave2", *text)));
  }
  return std::string(trimmed);
}

// Results are stored per user profile, so either sign of an unnamed user, the default flag or an
// empty id, is enough to refuse.
kivo::Result<kivo::Unit, SdkError> require_named_user(const users::UserInfo& user) {
  if (user.is_default || user.user_id.empty()) {
    return kivo::err(calibrate_error(
        0x4108,
        "Default SDK user cannot run calibrate. Create a user profile first — e.g. SdkManager.create_user(\"user1\") "
        "then switch_user() — and calibrate again; calibration results are stored per user profile"));
  }
  return kivo::Unit{};
}

// The first pass gathers all undefined names, so one error lists them together. The second walks
// the pose table instead of `required`, so the steps follow the table's order and a name required
// twice still yields one pose.
kivo::Result<std::vector<const CalibrationPose*>, SdkError> check_required_poses(
    std::span<const std::string> required) {
  std::vector<std::string> missing;
  for (const auto& name : required) {
    if (!find_calibration_pose(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    return kivo::err(calibrate_error(
        0x4101, fmt::format("kivo_caliber::required_poses() requires poses {} that are not defined in "
                            "CALIBRATION_POSES; update CALIBRATION_POSES (with constraints) to match this build's "
                            "solver",
                            quoted_list(missing))));
  }
  std::vector<const CalibrationPose*> out;
  for (const auto& pose : calibration_poses()) {
    if (std::find(required.begin(), required.end(), pose.name) != required.end()) out.push_back(&pose);
  }
  return out;
}

// Asks the token once and does not wait, for use between steps. It gives the same 0x4103 as a
// cancel during collection, which is the code run_calibrate looks for when it tells cancelled from
// failed.
kivo::Result<kivo::Unit, SdkError> check_not_cancelled(const kivo::rt::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return kivo::err(calibrate_error(0x4103, "Calibration cancelled by user"));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::executors::calibrate
