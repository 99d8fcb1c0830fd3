/*
 * Turns times, pose names and topics into the text a calibration run uses for its ids, files and
 * manifest, and supplies the default clock. Both time formats share one UTC split, and pose names
 * and topics are trimmed by one helper. Pose names are cleaned before they reach a path.
 */
#include "kivo_sdk/calibration_recording/names.hpp"

#include <fmt/format.h>
#include <time.h>

#include <chrono>

namespace kivo_sdk::calibration_recording {
namespace {

class SystemWallClock final : public WallClock {
 public:
  std::uint64_t now_unix_ns() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // time.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  }
};

bool kept(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
}

std::string_view trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

struct Utc {
  struct tm tm {};
  std::uint64_t millis = 0;
};

// The part below a second is cut to milliseconds, not rounded: 1'999'999'999 ns gives second 1 and
// 999 ms.
Utc utc_of(std::uint64_t unix_ns) {
  Utc u;
  const auto secs = static_cast<time_t>(unix_ns / 1'000'000'000ULL);
  u.millis = (unix_ns % 1'000'000'000ULL) / 1'000'000ULL;
  gmtime_r(&secs, &u.tm);
  return u;
}

}  // namespace

const WallClock& system_wall_clock() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static const auto* clock = new SystemWallClock();
  return *clock;
}

std::string sanitize_pose_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) out.push_back(kept(static_cast<unsigned char>(c)) ? c : '_');
  // Dots go first, then underscores, so "_.._" still comes out as ".." and needs the check below,
  // while "..." comes out empty.
  std::string trimmed(trim(trim(out, '.'), '_'));
  if (trimmed.empty() || trimmed == "..") return "pose";
  return trimmed;
}

// Index 7 with pose "left up" gives "steps/007-left_up.mcap"; an index above 999 simply takes more
// digits.
std::string step_file_name(std::uint64_t index, std::string_view pose_name) {
  return fmt::format("steps/{:03}-{}.mcap", index, sanitize_pose_name(pose_name));
}

std::string rfc3339_millis_from_ns(std::uint64_t unix_ns) {
  const Utc u = utc_of(unix_ns);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", u.tm.tm_year + 1900, u.tm.tm_mon + 1, u.tm.tm_mday,
                     u.tm.tm_hour, u.tm.tm_min, u.tm.tm_sec, u.millis);
}

// Leaves out the dashes and colons, since this text becomes part of a directory name.
std::string run_id_time_text(std::uint64_t unix_ns) {
  const Utc u = utc_of(unix_ns);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", u.tm.tm_year + 1900, u.tm.tm_mon + 1, u.tm.tm_mday,
                     u.tm.tm_hour, u.tm.tm_min, u.tm.tm_sec, u.millis);
}

std::string with_leading_slash(std::string_view topic) {
  if (!topic.empty() && topic.front() == '/') return std::string(topic);
  return fmt::format("/{}", topic);
}

std::string_view strip_slashes(std::string_view topic) { return trim(topic, '/'); }

std::string emf_topic(std::string_view topic_device) {
  return fmt::format("/{}/emf_poses", strip_slashes(topic_device));
}

}  // namespace kivo_sdk::calibration_recording
