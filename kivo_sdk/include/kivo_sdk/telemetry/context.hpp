// What telemetry knows of a connected device, kept by the device's serial
// number from its connect until the manager removes it. Events name a device
// only through this context: the serial number is the key here, never a
// value sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_sdk::telemetry::context {

struct ConnectionContext {
  std::uint8_t device_type = 0;  // the device class: 1 glove, 2 hand2, 3 hand1; others unnamed
  std::string device_side;       // "left", "right"; empty: not sent
  std::string sn;                // SHA-256 of the serial number, lowercase hex
  std::string firmware_version;  // empty: not sent
  // The device's `device_mode` read at connect; absent when it could not be
  // read. Events of a device in a mode other than 0 and 3 are not reported.
  std::optional<std::uint8_t> device_mode;
  // The process's connect counter at this connect: 0 for the first.
  std::uint64_t connection_number = 0;
  // Set by the first disconnect report of this connection.
  bool closed = false;
};

// Stores the context of `serial`, replacing any earlier one.
void insert(std::string serial, ConnectionContext context);
void remove(std::string_view serial);
// A copy of the context of `serial`, none when there is none.
std::optional<ConnectionContext> device_context(std::string_view serial);
// Marks the context of `serial` closed; false when there is none or it was
// closed already. The check and the mark are one step.
bool close(std::string_view serial);

// The next connection number (0 for the first connect of the process).
std::uint64_t next_connection_number();

// "glove", "hand2", "hand1" for 1, 2, 3; empty otherwise.
std::string_view device_type_name(std::uint8_t device_type);

}  // namespace kivo_sdk::telemetry::context
