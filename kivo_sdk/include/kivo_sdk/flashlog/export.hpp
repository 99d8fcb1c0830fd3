// Export of the second-generation hand's flash log into one JSON-lines file:
// the snapshot's head, then chunk requests of at most 1024 bytes, each echoed
// back by the device so that a concurrent export of the same device shows;
// up to three new passes when the device invalidates the snapshot. Lines are
// written into a fresh hidden temporary file beside the output (created
// exclusively, never through a symlink), which takes the first free output
// name only when everything arrived; a failure removes it, and the next
// export removes those that exports killed on the way left behind.
//
// The export blocks the calling thread for its device requests and file
// work; run it on a blocking pool from asynchronous code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/flashlog/device_access.hpp"
#include "kivo_sdk/flashlog/export_error.hpp"

namespace kivo_sdk::flashlog {

inline constexpr const char* kHeadParam = "flash_log.head";
inline constexpr const char* kChunkRequestParam = "flash_log.chunk_req";
inline constexpr const char* kChunkParam = "flash_log.chunk";

// Sends of one chunk request while the device answers another one.
inline constexpr int kMaxRequestSends = 6;
// New passes after an invalidated snapshot.
inline constexpr int kMaxRestarts = 3;

struct FlashLogExportSummary {
  std::filesystem::path path;
  std::uint64_t entry_count = 0;  // lines written in the final pass
};

// A fresh temporary name for `output`: ".{file name}.{uuid}.tmp" beside it.
std::filesystem::path temporary_path(const std::filesystem::path& output);

// Exports into `dir`, or into the SDK's log directory when none is given;
// the file name carries the local time of the start.
kivo::Result<FlashLogExportSummary, FlashLogExportError> export_flash_logs(
    DeviceAccess& device, const std::optional<std::filesystem::path>& dir);

// The same with the time text of the file name given.
kivo::Result<FlashLogExportSummary, FlashLogExportError> export_flash_logs(
    DeviceAccess& device, const std::optional<std::filesystem::path>& dir, std::string_view time_text);

}  // namespace kivo_sdk::flashlog
