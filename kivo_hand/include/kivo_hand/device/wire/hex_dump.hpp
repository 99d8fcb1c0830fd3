// Bytes as the driver's log lines dump them: "[aa, 55, 00, a0]".
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kivo_hand {

std::string hex_dump(std::span<const std::uint8_t> bytes);

}  // namespace kivo_hand
