// What the core family's start-up decides, for the tests.
#pragma once

#include <cstdint>

namespace kivo_sdk_c {

// The SDK log level kivo_init starts with: 3 for NULL, else the value capped
// at 5.
unsigned init_log_level(const std::uint32_t* log_level) noexcept;

}  // namespace kivo_sdk_c
