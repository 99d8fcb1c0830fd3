// Device texts as UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kivo_client {

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace kivo_client
