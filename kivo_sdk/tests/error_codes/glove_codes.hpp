// Glove error codes of the catalogue that the error-code tests use.
#pragma once

#include <cstdint>

namespace kivo_sdk::error_codes::test_codes {

inline constexpr std::uint16_t kEmfAdcFailed = 0x2208;  // glove, error
inline constexpr std::uint16_t kImuDegraded = 0x0102;   // glove, warning
inline constexpr std::uint16_t kTestWarning = 0x0001;   // glove, test only

}  // namespace kivo_sdk::error_codes::test_codes
