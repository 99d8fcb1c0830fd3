// The connection context of a device just registered, from what the device
// and its handle say: its mode (read from the device), serial number, class,
// hand side (from the serial number) and firmware version.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo_sdk::device {
class KivoDevice;
}

namespace kivo_sdk::device_telemetry {

// The device's `device_mode` as one byte, with its parameter-log line; none
// when it cannot be read (a debug line when the device has no such
// resource, a warning for any other failure). Target "kivo_sdk::manager".
std::optional<std::uint8_t> read_device_mode(const device::KivoDevice& device);

// Stores the context of a device registered under `name` and emits
// "behavior.connect_open".
void build_connection_context(std::string_view name, const device::KivoDevice& device);

}  // namespace kivo_sdk::device_telemetry
