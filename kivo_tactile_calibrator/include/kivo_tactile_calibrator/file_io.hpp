// The file calls the bag and model-file code shares: a bounded read of one
// regular file that neither follows a link nor blocks on a special file, and
// the pieces of an atomic replacement, each write going through
// kivo_core::file_ops(). Failures name the step and the system error; the
// callers put them into their own texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_tactile_calibrator {

enum class ReadStep : std::uint8_t {
  Inspect,      // lstat of the path failed
  NotRegular,   // the path is a link, directory, FIFO, device...
  TooLarge,     // its size is above the limit
  Open,         // open failed
  Stat,         // fstat of the open file failed
  ChangedType,  // the opened file is not a regular file
  ChangedSize,  // the opened file is above the limit
  Read,         // read failed
  Grew,         // more than the limit was read
};

struct ReadFailure {
  ReadStep step;
  std::error_code error;   // for the steps of a failing call
  std::uint64_t size = 0;  // for TooLarge: the size lstat gave
};

// Reads the whole file at `path`, at most `limit` bytes: its metadata is read
// without following a link and must show a regular file of at most `limit`
// bytes; it is then opened with O_NOFOLLOW | O_NONBLOCK, checked again on the
// open descriptor (a file swapped in between can neither block the read nor
// lead elsewhere), and read up to limit + 1 bytes.
kivo::Result<std::vector<std::uint8_t>, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                                       std::uint64_t limit);

// The error of the last failing system call.
std::error_code last_system_error() noexcept;

// Writes all of `bytes` to `fd` through kivo_core::file_ops(), resuming
// short writes; false with errno set on a failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace kivo_tactile_calibrator
