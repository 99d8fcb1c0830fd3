// Status byte of a tactile glove response frame.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo_hand {

enum class TactileWireStatus : std::uint8_t {
  Ok = 0x00,
  BadLength = 0x10,
  BadCrc = 0x11,
  UnknownCmd = 0x12,
  BadPayload = 0x13,
};

// None for a byte that is no known status.
constexpr std::optional<TactileWireStatus> tactile_wire_status_from_u8(std::uint8_t b) noexcept {
  switch (b) {
    case 0x00: return TactileWireStatus::Ok;
    case 0x10: return TactileWireStatus::BadLength;
    case 0x11: return TactileWireStatus::BadCrc;
    case 0x12: return TactileWireStatus::UnknownCmd;
    case 0x13: return TactileWireStatus::BadPayload;
    default: return std::nullopt;
  }
}

// The status's name: "Ok", "BadLength", "BadCrc", "UnknownCmd", "BadPayload".
constexpr std::string_view debug_name(TactileWireStatus s) noexcept {
  switch (s) {
    case TactileWireStatus::Ok: return "Ok";
    case TactileWireStatus::BadLength: return "BadLength";
    case TactileWireStatus::BadCrc: return "BadCrc";
    case TactileWireStatus::UnknownCmd: return "UnknownCmd";
    case TactileWireStatus::BadPayload: return "BadPayload";
  }
  return "Unknown";
}

}  // namespace kivo_hand

// Formats as the status's name.
template <>
struct fmt::formatter<kivo_hand::TactileWireStatus> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(kivo_hand::TactileWireStatus s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo_hand::debug_name(s), ctx);
  }
};
