// What telemetry knows of a connected device, kept by the device's serial
// number for as long as it is connected. Events name a device only through
// this context: the serial number is the key here, never a value sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_sdk::telemetry::context {

struct ConnectionContext {
  std::uint8_t device_type = 0;  // 1 glove, 2 hand2, 3 hand1; others unnamed
  std::string device_side;       // empty: not sent
  std::string sn;                // SHA-256 of the serial number, lowercase hex
  std::string firmware_version;  // empty: not sent
  // The device's mode; events of a device in a mode other than 0 and 3 are
  // not reported.
  std::optional<std::uint32_t> device_mode;
};

void insert(std::string serial, ConnectionContext context);
void remove(std::string_view serial);
std::optional<ConnectionContext> lookup(std::string_view serial);

// "glove", "hand2", "hand1" for 1, 2, 3; empty otherwise.
std::string_view device_type_name(std::uint8_t device_type);

}  // namespace kivo_sdk::telemetry::context
