// One finished telemetry event as it is queued on disk and uploaded: four
// UTF-8 texts. Their binary form, for each text in order, is its byte length
// (u64, little-endian) and its bytes; a list is its count (u64, little-endian)
// and the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_sdk::telemetry {

struct CaptureEvent {
  std::string event;        // "behavior.sdk_init", ...
  std::string distinct_id;  // the installation's anonymous id
  std::string properties;   // compact JSON object
  std::string timestamp;    // RFC 3339, UTC, "+00:00"

  bool operator==(const CaptureEvent&) const = default;
};

std::string encode_capture_events(const std::vector<CaptureEvent>& events);

// Reads the count and exactly that many records; bytes after them are
// ignored. Errors: data that ends early, a text that is not UTF-8.
kivo::Result<std::vector<CaptureEvent>, std::string> decode_capture_events(std::string_view bytes);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fraction left out
// at a whole second, else in the fewest of 3, 6 or 9 digits that hold it.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace kivo_sdk::telemetry
