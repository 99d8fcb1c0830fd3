// The small text rules of connect: device names (aliases), the address forms
// and the hand side of a serial number.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::manager {

// First-generation hands on their own USB link are addressed by this prefix
// followed by the serial number.
inline constexpr std::string_view kUsbHandPrefix = "usb:0483:2000:";
// The port a Zenoh device listens on.
inline constexpr unsigned kZenohDevicePort = 7447;

// Not empty, no '/', no '.' (checked in this order); InvalidDeviceName
// otherwise.
kivo::Result<kivo::Unit, SdkError> validate_device_name(std::string_view name);

// The text between the first '[' and the next ']' when both exist, else the
// text unchanged.
std::string strip_ipv6_brackets(std::string_view text);
// The serial number after kUsbHandPrefix; none without the prefix or with
// nothing after it.
std::optional<std::string> usb_target_serial(std::string_view address);
// The side of a serial number: fourth character 'J' left, 'K' right.
std::optional<Handedness> serial_handedness(std::string_view serial_number);
// The serial number with every '.' replaced by '_' (the Zenoh key form).
std::string zenoh_key(std::string_view serial_number);

}  // namespace kivo_sdk::manager
