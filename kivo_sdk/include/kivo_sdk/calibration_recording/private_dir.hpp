// The directory and file operations of a calibration run's recording: its
// private directories (0700, never through a symbolic link), files created
// exclusively (0600, never through a symbolic link), and the flush of a
// directory after a rename into it. Through kivo_core::file_ops() where the
// call is one of its calls.
#pragma once

#include <filesystem>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/calibration_recording/recording_error.hpp"

namespace kivo_sdk::calibration_recording {

using RecordingResult = kivo::Result<kivo::Unit, CalibrationRecordingError>;

// Refuses anything but a real directory (a link to one included) with Io
// "{path} is not a real directory", then sets its mode to 0700.
RecordingResult check_real_dir(const std::filesystem::path& dir);
// Creates a missing directory and its parents (0700), then check_real_dir.
RecordingResult ensure_private_dir(const std::filesystem::path& dir);
// fsync of the directory holding `path`; Io "{path} has no parent directory"
// when it has none.
RecordingResult sync_parent_dir(const std::filesystem::path& path);
// A new file opened write-only: O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600.
kivo::Result<int, CalibrationRecordingError> create_exclusive(const std::filesystem::path& path);
// Removes a file, ignoring a failure.
void remove_quietly(const std::filesystem::path& path);

}  // namespace kivo_sdk::calibration_recording
