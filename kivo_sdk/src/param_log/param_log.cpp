/*
 * Decides how much of a parameter's value a log line may show and renders the value to match.
 * classify_key looks a key up in two fixed lists and falls back to Hidden, so a new key stays out
 * of the log until it is listed. render_json then takes the class and the value's JSON and yields
 * the text, its length alone, or a shortened text with its length.
 */
#include "kivo_sdk/param_log/param_log.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace kivo_sdk::param_log {

namespace {

constexpr std::array<std::string_view, 2> kLengthOnly = {"hand_model_content", "zone_map"};

constexpr std::array<std::string_view, 44> kLoggable = {
    "ip_address",
    "data_port",
    "serial_number",
    "firmware_version",
    "hand_side",
    "hw_version",
    "handedness",
    "product_sn",
    "input_voltage",
    "temperature",
    "tactile/device_info",
    "tactile/diagnostics",
    "mit_params",
    "effort_limit",
    "error_code",
    "status_word",
    "motor_enable",
    "motor_disable",
    "clear_fault",
    "emergency_stop",
    "set_origin",
    "clear_origin",
    "od/aux/set_origin_ctrl",
    "od/action_set_constant",
    "od/action_set_position_table",
    "calibration/hand_model_path",
    "calibration/tip_offsets",
    "algorithms/tactile_binary/sensitivity",
    "visualization/waist_to_wrist_offset/position",
    "visualization/waist_to_wrist_offset/rpy",
    "imu_mount/thumb/r_dh_imu",
    "imu_mount/thumb/r_rx_imu",
    "imu_mount/index/r_dh_imu",
    "imu_mount/index/r_rx_imu",
    "imu_mount/middle/r_dh_imu",
    "imu_mount/middle/r_rx_imu",
    "imu_mount/ring/r_dh_imu",
    "imu_mount/ring/r_rx_imu",
    "imu_mount/pinky/r_dh_imu",
    "imu_mount/pinky/r_rx_imu",
    "imu_mount/palm/b_palm",
    "imu_mount/palm/b_palm_emf",
    "imu_mount/palm/b_palm_planted",
    "imu_mount/meta",
};

bool matches(std::string_view key, std::string_view entry) noexcept {
  if (key == entry) return true;
  // Accepts an entry as the tail of a longer key, but only at a '/' boundary: "left/hand_side"
  // matches "hand_side" because key[14 - 9 - 1] is '/', while "xhand_side" does not. The size test
  // comes first, as the index would wrap around without it.
  return key.size() > entry.size() && key.ends_with(entry) && key[key.size() - entry.size() - 1] == '/';
}

template <std::size_t N>
bool matches_any(std::string_view key, const std::array<std::string_view, N>& list) noexcept {
  return std::any_of(list.begin(), list.end(), [&](std::string_view e) { return matches(key, e); });
}

// UTF-8 bytes of the form 10xxxxxx continue a character, so skipping them counts characters
// instead of bytes.
bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

ParamLogClass classify_key(std::string_view key) {
  if (key.empty()) return ParamLogClass::Hidden;
  std::string norm(key);
  // The lists use '/', so a dotted key such as "calibration.tip_offsets" has to be rewritten
  // before the lookup.
  std::replace(norm.begin(), norm.end(), '.', '/');
  // Tested before kLoggable, so a key that matched both lists would show its length only.
  if (matches_any(norm, kLengthOnly)) return ParamLogClass::LengthOnly;
  if (matches_any(norm, kLoggable)) return ParamLogClass::Value;
  return ParamLogClass::Hidden;
}

std::string render_json(ParamLogClass cls, std::string_view json) {
  std::size_t chars = 0;
  std::size_t cut = json.size();
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (is_continuation(json[i])) continue;
    // Marks the byte where the first character past the limit starts, so the cut never splits a
    // character. With a limit of 3, "aébc" gives cut = 4 (é takes two bytes) and prints "aéb…(4
    // chars)".
    if (chars == kMaxShownChars) cut = i;
    ++chars;
  }
  if (cls == ParamLogClass::LengthOnly) return fmt::format("({} chars)", chars);
  if (chars <= kMaxShownChars) return std::string(json);
  return fmt::format("{}\u2026({} chars)", json.substr(0, cut), chars);
}

}  // namespace kivo_sdk::param_log
