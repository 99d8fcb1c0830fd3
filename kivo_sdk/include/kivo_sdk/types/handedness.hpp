// The side of a hand or glove: one byte, 0 left and 1 right.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace kivo_sdk {

enum class Handedness : std::uint8_t {
  Left = 0,
  Right = 1,
};

// "left" or "right".
constexpr std::string_view to_string(Handedness h) noexcept { return h == Handedness::Left ? "left" : "right"; }
// The enumerator's name: "Left" or "Right".
constexpr std::string_view debug_name(Handedness h) noexcept { return h == Handedness::Left ? "Left" : "Right"; }

}  // namespace kivo_sdk

template <>
struct fmt::formatter<kivo_sdk::Handedness> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(kivo_sdk::Handedness h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo_sdk::to_string(h), ctx);
  }
};
