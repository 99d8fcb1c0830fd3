/*
 * Converts component states and reasons between their enum, text and numeric forms, and builds the
 * item keys and entry paths of a bundle. Both tables are expanded from components.def, and the
 * lookups scan them, so every direction agrees on one set of entries. Unknown text or an unknown
 * code gives no value, while an enumerator missing from its table is shown as a question mark.
 */
#include "kivo_sdk/bundle/manifest.hpp"

#include <fmt/format.h>

namespace kivo_sdk::bundle {

namespace {

struct StateName {
  ComponentState state;
  std::string_view text;
};
constexpr StateName kStates[] = {
#define KIVO_BUNDLE_STATE(name, code, text) {ComponentState::name, text},
#include "kivo_sdk/bundle/components.def"
#undef KIVO_BUNDLE_STATE
};

struct ReasonName {
  ComponentReason reason;
  std::string_view text;
};
constexpr ReasonName kReasons[] = {
#define KIVO_BUNDLE_REASON(name, code, text) {ComponentReason::name, text},
#include "kivo_sdk/bundle/components.def"
#undef KIVO_BUNDLE_REASON
};

}  // namespace

std::string_view state_text(ComponentState state) noexcept {
  for (const auto& s : kStates)
    if (s.state == state) return s.text;
  return "?";
}

std::optional<ComponentState> state_from_text(std::string_view text) noexcept {
  for (const auto& s : kStates)
    if (s.text == text) return s.state;
  return std::nullopt;
}

// Compares against the listed values instead of casting the code, so a number outside the table
// never becomes an enumerator.
std::optional<ComponentState> state_from_code(std::uint8_t code) noexcept {
  for (const auto& s : kStates)
    if (static_cast<std::uint8_t>(s.state) == code) return s.state;
  return std::nullopt;
}

std::string_view reason_text(ComponentReason reason) noexcept {
  for (const auto& r : kReasons)
    if (r.reason == reason) return r.text;
  return "?";
}

std::optional<ComponentReason> reason_from_text(std::string_view text) noexcept {
  for (const auto& r : kReasons)
    if (r.text == text) return r.reason;
  return std::nullopt;
}

// No reason may use kNoReasonCode as its own value, or it could not be told from an absent one.
std::uint8_t reason_code(std::optional<ComponentReason> reason) noexcept {
  return reason ? static_cast<std::uint8_t>(*reason) : kNoReasonCode;
}

std::optional<ComponentReason> reason_from_code(std::uint8_t code) noexcept {
  for (const auto& r : kReasons)
    if (static_cast<std::uint8_t>(r.reason) == code) return r.reason;
  return std::nullopt;
}

std::string_view hand_model_key(home::HandSide side) noexcept {
  return side == home::HandSide::Left ? "hand_model.left" : "hand_model.right";
}

std::string legacy_hand_model_key(std::string_view profile) { return fmt::format("hand_model.legacy.{}", profile); }

std::string hand_model_entry(home::HandSide side) {
  return fmt::format("{}/{}/{}", "user", "hand-models", home::hand_model_file_name(side));
}

// The serial number is inserted unchecked: "A1" and "tactile" give "devices/A1/tactile".
std::string device_entry(std::string_view sn, std::string_view rest) { return fmt::format("devices/{}/{}", sn, rest); }

}  // namespace kivo_sdk::bundle
