// The tactile frame length check of the tactile handlers: 744 values
// (24 x 31) pass; a legacy 768-value frame or any other length is refused,
// logged once per run of such frames of a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kivo_sdk::devices::kivo_glove::model {

// Length class: 0 for 744 values, 1 for 768, 2 for any other length.
inline constexpr std::uint8_t kTactileLenOk = 0;
inline constexpr std::uint8_t kTactileLenLegacy = 1;
inline constexpr std::uint8_t kTactileLenOther = 2;

// The class of a frame of `len` values.
constexpr std::uint8_t tactile_len_class(std::size_t len) noexcept {
  return len == 744 ? kTactileLenOk : len == 768 ? kTactileLenLegacy : kTactileLenOther;
}

// Records the device's class (process-wide, shared with check_tactile_len);
// true when it differs from the class recorded before (a first record does).
bool record_tactile_len_class(std::string_view sn, std::uint8_t length_class);

// True exactly for class 0. Records the class under the serial number
// (process-wide) and logs at error level when a bad class differs from the
// one recorded before.
bool check_tactile_len(std::string_view topic, std::uint16_t schema_id, std::uint8_t length_class,
                       std::size_t actual_len, std::string_view sn);

}  // namespace kivo_sdk::devices::kivo_glove::model
