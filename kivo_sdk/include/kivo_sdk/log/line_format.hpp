// The one shape of every SDK log line:
//   [2026-01-31T14:05:09 WARN  kivo_sdk] message\n
// local time without fraction or zone, the level name padded to five
// characters, and the fixed tag "kivo_sdk" whatever the record's target.
// The error-code log file uses the same shape.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kivo_rt/log.hpp"

namespace kivo_sdk::log {

using kivo::log::Level;
using SystemTime = std::chrono::system_clock::time_point;

// Where a line goes, derived from its record's target.
enum class LogRoute : std::uint8_t { Both = 0, FileOnly = 1, TerminalOnly = 2 };

// FileOnly for a target ending in "::file_only", TerminalOnly for one ending
// in "::terminal_only", Both otherwise.
LogRoute route_for_target(std::string_view target) noexcept;

// Appends `t` as local time in strftime `pattern` (at most 64 bytes of output).
void append_local_time(fmt::memory_buffer& out, SystemTime t, const char* pattern);
std::string local_time_text(SystemTime t, const char* pattern);

// Appends one whole line, line feed included.
void format_sdk_log_line(fmt::memory_buffer& out, Level level, std::string_view message, SystemTime t);
std::string sdk_log_line(Level level, std::string_view message, SystemTime t);

}  // namespace kivo_sdk::log
