// The telemetry queue directory's files. Each holds one or more events in
// the binary form of capture_event.hpp and is named by its creation time in
// milliseconds since the Unix epoch, M, or M_1 ... M_99 when M is taken. A
// file appears under its name only complete: it is written under a scratch
// name beside the directory and then linked in, so a reader (the uploader of
// this or another process) never sees part of one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/log/io_error.hpp"
#include "kivo_sdk/telemetry/capture_event.hpp"

namespace kivo_sdk::telemetry::store {

using IoError = kivo_sdk::log::IoError;

// The most the files of one queue directory may hold together.
inline constexpr std::uint64_t kQueueSizeLimit = std::uint64_t{64} << 20;

// Creates the directory with its parents when missing, then the file for
// `events`, named by the time now. Error "failed to create unique queue file"
// when M and M_1 to M_99 are all taken.
kivo::Result<std::filesystem::path, IoError> create_queue_file(const std::filesystem::path& dir,
                                                               const std::vector<CaptureEvent>& events);
// The same with the millisecond value given.
kivo::Result<std::filesystem::path, IoError> create_queue_file_at(const std::filesystem::path& dir,
                                                                  const std::vector<CaptureEvent>& events,
                                                                  std::uint64_t millis);

// The regular files of the directory (links followed), by ascending name; an
// empty list when the directory does not exist.
kivo::Result<std::vector<std::filesystem::path>, IoError> list_queue_files(const std::filesystem::path& dir);

kivo::Result<std::vector<CaptureEvent>, IoError> read_queue_file(const std::filesystem::path& path);

// Deletes the oldest files until the directory holds no more than the limit.
kivo::Result<kivo::Unit, IoError> enforce_size_limit(const std::filesystem::path& dir);

}  // namespace kivo_sdk::telemetry::store
