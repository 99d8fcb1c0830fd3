// File names of the second-generation hand's flash-log export:
// "flash_{serial}_{time}.jsonl", then "flash_{serial}_{time}-{k}.jsonl" for
// k = 2 to 1000, reserved by exclusive creation so that two exports in the
// same second never share a file.
#pragma once

#include <filesystem>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/log/io_error.hpp"

namespace kivo_sdk::log {

inline constexpr int kFlashExportCandidates = 1000;

// Creates an empty file under the first free candidate name and returns its
// path; the first error other than "exists" as it is; when every candidate
// exists, a file-exists error "flash_{}_{}: all 1000 candidate file names are
// taken".
kivo::Result<std::filesystem::path, IoError> reserve_flash_export_path(const std::filesystem::path& dir,
                                                                       std::string_view serial_text,
                                                                       std::string_view time_text);

}  // namespace kivo_sdk::log
