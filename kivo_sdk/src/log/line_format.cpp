#include "kivo_sdk/log/line_format.hpp"

#include <ctime>

namespace kivo_sdk::log {

LogRoute route_for_target(std::string_view target) noexcept {
  if (target.ends_with("::file_only")) return LogRoute::FileOnly;
  if (target.ends_with("::terminal_only")) return LogRoute::TerminalOnly;
  return LogRoute::Both;
}

void append_local_time(fmt::memory_buffer& out, SystemTime t, const char* pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  out.append(buf, buf + n);
}

std::string local_time_text(SystemTime t, const char* pattern) {
  fmt::memory_buffer out;
  append_local_time(out, t, pattern);
  return fmt::to_string(out);
}

void format_sdk_log_line(fmt::memory_buffer& out, Level level, std::string_view message, SystemTime t) {
  out.push_back('[');
  append_local_time(out, t, "%Y-%m-%dT%H:%M:%S");
  fmt::format_to(std::back_inserter(out), " {:<5} kivo_sdk] {}\n", kivo::log::level_name(level), message);
}

std::string sdk_log_line(Level level, std::string_view message, SystemTime t) {
  fmt::memory_buffer out;
  format_sdk_log_line(out, level, message, t);
  return fmt::to_string(out);
}

}  // namespace kivo_sdk::log
