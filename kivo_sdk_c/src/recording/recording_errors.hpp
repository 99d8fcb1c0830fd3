// The C status of a recording failure, with the failure's text as the last
// error. Every variant's status is declared beside its text with the
// recording engine's errors; an SDK subscription error takes the status of
// the SDK error it holds.
#pragma once

#include <cstdint>

#include "kivo_recording/error/recording_error.hpp"

namespace kivo_sdk_c {

std::int32_t report_recording_error(const kivo_recording::RecordingError& e) noexcept;

}  // namespace kivo_sdk_c
