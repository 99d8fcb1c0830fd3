#include "kivo_sdk/log/line_format.hpp"

#include <ctime>

namespace kivo_sdk::log {

LogRoute route_for_target(std::string_view target) noexcept {
  if (target.ends_with("::file_only")) return LogRoute::FileOnly;
  if (target.ends_with("::terminal_only")) return LogRoute::TerminalOnly;
  return LogRoute::Both;
}

void append_local_time(fmt::memory_buffer& out, SystemTime t, const char* pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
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

namespace {

// The time text of the last second this thread formatted a line in. Local
// time conversion costs most of a line, and a thread logs many lines per
// second; the zone's name and offset are part of the key so that a changed
// zone (after tzset) is not served from the cache.
struct LineTimeCache {
  std::time_t secs = -1;
  long zone_offset = 0;
  const char* zone_name = nullptr;
  char text[32] = {};
  std::size_t size = 0;
};

void append_line_time(fmt::memory_buffer& out, SystemTime t) {
  thread_local LineTimeCache cache;
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (secs != cache.secs || ::timezone != cache.zone_offset || ::tzname[0] != cache.zone_name) {
    localtime_r(&secs, &tm);
    cache.size = std::strftime(cache.text, sizeof cache.text, "%Y-%m-%dT%H:%M:%S", &tm);
    cache.secs = secs;
    cache.zone_offset = ::timezone;
    cache.zone_name = ::tzname[0];
  }
  out.append(cache.text, cache.text + cache.size);
}

}  // namespace

void format_sdk_log_line(fmt::memory_buffer& out, Level level, std::string_view message, SystemTime t) {
  out.push_back('[');
  append_line_time(out, t);
  fmt::format_to(std::back_inserter(out), " {:<5} kivo_sdk] {}\n", kivo::log::level_name(level), message);
}

std::string sdk_log_line(Level level, std::string_view message, SystemTime t) {
  fmt::memory_buffer out;
  format_sdk_log_line(out, level, message, t);
  return fmt::to_string(out);
}

}  // namespace kivo_sdk::log
