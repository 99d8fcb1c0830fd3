// CalibrationRecordingError: what every step of a calibration run's
// recording fails with. Its display texts are fixed:
//
//   "calibration recording protocol error: calibration step file already exists: ..."
#pragma once

#include <string>

#include "kivo_core/error_def/error_value.hpp"

namespace kivo_sdk::calibration_recording {

#define KIVO_ERROR_DEF "kivo_sdk/calibration_recording/recording_error.def"
#define KIVO_ERROR_NS recording_error
#define KIVO_ERROR_CLASS CalibrationRecordingError
#include "kivo_core/error_def/type.inc"

// Io with the system's text of `os_error` ("{description} (os error {n})").
CalibrationRecordingError io_error(int os_error);

}  // namespace kivo_sdk::calibration_recording
