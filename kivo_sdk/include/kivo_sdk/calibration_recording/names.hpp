// The names and times of a calibration run's recording: run ids, step file
// names, channel topics and the text times of the manifest and the MCAP
// metadata.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo_sdk::calibration_recording {

// Where a recording takes its wall-clock time from: nanoseconds since the
// Unix epoch (0 before the epoch). Tests give a scripted one.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::uint64_t now_unix_ns() const = 0;
};
// The system clock.
const WallClock& system_wall_clock();

// Every byte that is not an ASCII letter, digit, '-', '.' or '_' becomes '_';
// then '.' is trimmed from both ends, then '_'; "" and ".." become "pose".
std::string sanitize_pose_name(std::string_view name);
// "steps/{index:03}-{sanitized name}.mcap"
std::string step_file_name(std::uint64_t index, std::string_view pose_name);

// RFC 3339 in UTC with three fractional digits and 'Z':
// "2026-05-14T09:30:12.345Z".
std::string rfc3339_millis_from_ns(std::uint64_t unix_ns);
// The time part of a run id: "20260514T093012.345Z".
std::string run_id_time_text(std::uint64_t unix_ns);

// The topic with a leading '/' when it has none.
std::string with_leading_slash(std::string_view topic);
// The topic without its leading and trailing '/'.
std::string_view strip_slashes(std::string_view topic);
// "/{device}/emf_poses" of a device segment (slashes around it removed).
std::string emf_topic(std::string_view topic_device);

}  // namespace kivo_sdk::calibration_recording
