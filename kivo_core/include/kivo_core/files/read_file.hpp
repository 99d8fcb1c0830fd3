// Reading a whole file, with the error of the first call that failed, so that
// callers can tell "not found" (ENOENT) from every other read error.
//
// Only a regular file is read, and only up to a size bound fit for the kind of
// file: a FIFO, a device (a link to /dev/zero), a directory or a socket is
// refused at once, never waited on or read without end, and so is a file
// larger than the bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "kivo_core/result.hpp"

namespace kivo_core {

// The refusals of the file helpers, in the category `file_refusal_category()`.
enum class FileRefusal {
  NotRegularFile = 1,  // "not a regular file"
  TooLarge,            // "larger than the size bound of this file"
  SymbolicLink,        // "is a symbolic link"
};

const std::error_category& file_refusal_category() noexcept;
std::error_code make_error_code(FileRefusal r) noexcept;

// Opens `path` for reading without blocking on a FIFO and checks that it is a
// regular file of at most `max_bytes`: the descriptor, or the refusal.
kivo::Result<int, std::error_code> open_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

kivo::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace kivo_core

template <>
struct std::is_error_code_enum<kivo_core::FileRefusal> : std::true_type {};
