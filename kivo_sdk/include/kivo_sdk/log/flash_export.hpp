// File names of the second-generation hand's flash-log export:
// "flash_{serial}_{time}.jsonl", then "flash_{serial}_{time}-{k}.jsonl" for
// k = 2 to 1000. An export is written into a temporary file and appears under
// the first free name only when it is complete: the rename never replaces a
// file, so two exports in the same second never share a name, and no empty
// or partial file ever stands under an export's name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/log/io_error.hpp"

namespace kivo_sdk::log {

inline constexpr int kFlashExportCandidates = 1000;

// The k-th candidate name (k from 1).
std::string flash_export_name(std::string_view serial_text, std::string_view time_text, int k);

// The first candidate that does not exist yet, checked before an export
// starts; the first error other than "not found" as it is; when every
// candidate exists, a file-exists error "flash_{}_{}: all 1000 candidate file
// names are taken".
kivo::Result<int, IoError> first_free_flash_export(const std::filesystem::path& dir, std::string_view serial_text,
                                                   std::string_view time_text);

// Renames the complete export `temp` to the first candidate from `from_k` on
// that does not exist (never replacing one) and returns its path; errors as
// first_free_flash_export.
kivo::Result<std::filesystem::path, IoError> publish_flash_export(const std::filesystem::path& temp,
                                                                  const std::filesystem::path& dir,
                                                                  std::string_view serial_text,
                                                                  std::string_view time_text, int from_k = 1);

}  // namespace kivo_sdk::log
