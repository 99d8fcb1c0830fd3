// What the encoder's source files share.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo_recording::encoder_detail {

// now - then, 0 when negative.
constexpr std::uint64_t since(std::uint64_t now, std::uint64_t then) noexcept { return now > then ? now - then : 0; }

}  // namespace kivo_recording::encoder_detail
