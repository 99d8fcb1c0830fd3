/*
 * Defines the recording error type from its .def list and turns errno values into Io errors.
 */
#include "kivo_sdk/calibration_recording/recording_error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::calibration_recording {
#define KIVO_ERROR_DEF "kivo_sdk/calibration_recording/recording_error.def"
#define KIVO_ERROR_NS recording_error
#define KIVO_ERROR_CLASS CalibrationRecordingError
#include "kivo_core/error_def/type_impl.inc"

// On Linux, ENOENT gives "No such file or directory (os error 2)".
CalibrationRecordingError io_error(int os_error) {
  return CalibrationRecordingError::Io{
      fmt::format("{} (os error {})", std::system_category().message(os_error), os_error)};
}

}  // namespace kivo_sdk::calibration_recording
