// The result text of the "calibrate" operation, read into what a successful
// glove calibration session hands the host.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/users/user_info.hpp"

namespace kivo_sdk_c::calibration {

struct CalibrationSummary {
  std::uint32_t poses_collected = 0;
  std::map<std::string, std::uint32_t> frames_per_pose;  // by name, byte order
  bool right_hand = false;
  std::string calibrated_urdf;
  kivo_sdk::users::UserInfo sdk_user;

  bool operator==(const CalibrationSummary&) const = default;
};

// Reads the JSON text: an object with exactly the members poses_collected
// (u32), frames_per_pose (object of pose name to u32; a later duplicate of a
// name replaces the earlier one), handedness ("left" or "right"),
// calibrated_urdf (text) and sdk_user (a user object), each once; other
// members are ignored. The same five values as an array in that order read
// the same. The user object holds user_id, display_name, is_default (bool),
// created_at, updated_at, each once, and description and external_id (text,
// null or absent); unknown members are ignored; it too may be an array of
// the seven values in the order user_id, display_name, description,
// is_default, created_at, updated_at, external_id.
//
// The error is the reader's message, or "calibrate returned unknown
// handedness {}" for a handedness other than the two (case matters).
kivo::Result<CalibrationSummary, std::string> parse_calibration_summary(std::string_view text);

}  // namespace kivo_sdk_c::calibration
