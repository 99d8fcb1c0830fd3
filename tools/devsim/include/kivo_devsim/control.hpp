// The line-based control channel of the emulator executable (its stdin).
// One command per line; the reply is one or more lines, the last one "OK"
// or "ERR <reason>". `help` lists the commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_devsim/device.hpp"

namespace kivo_devsim {

// Runs one command line against the device; returns the reply, every line
// ending in '\n'. Blank lines and lines starting with '#' give "".
std::string run_control_line(Device& device, std::string_view line);

// Message type by name ("GET", "GET_RESP", "STREAM_DATA", "ANY", ...) or
// number ("0x21", "33"). A request name means its response type.
std::optional<std::uint8_t> parse_msg_type(std::string_view text);

// Name of a message type as the control channel prints it ("GET_RESP").
std::string msg_type_name(std::uint8_t type);

}  // namespace kivo_devsim
