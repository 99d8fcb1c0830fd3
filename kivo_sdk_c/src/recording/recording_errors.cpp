/*
 * Works out the status before the text, so a throw while building the text still returns the right
 * status.
 */
#include "recording/recording_errors.hpp"

#include "frame/call_frame.hpp"

namespace kivo_sdk_c {

std::int32_t report_recording_error(const kivo_recording::RecordingError& e) noexcept {
  const std::int32_t status = status_code(kivo_recording::status_from_recording_error(e));
  try {
    return fail(status, e.to_string());
  } catch (...) {
    return status;
  }
}

}  // namespace kivo_sdk_c
