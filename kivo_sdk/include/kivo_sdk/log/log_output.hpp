// Byte outputs of the log writers: the SDK log file and the terminal. The real
// one writes to a file descriptor through a buffer; tests put fakes in its
// place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "kivo_core/result.hpp"

namespace kivo_sdk::log {

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Takes whole lines; errors are the output's own business.
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

// A buffer of `capacity` bytes over a file descriptor. It is given whole lines
// and hands the descriptor whole lines only: a line that does not fit first
// flushes what is buffered, and a line longer than the buffer goes out on its
// own. On an O_APPEND descriptor shared by several processes each flush is one
// write call, so lines of different processes do not interleave.
class FdOutput final : public LogOutput {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  FdOutput(int fd, bool owned, std::size_t capacity = kDefaultCapacity);
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  void write(std::string_view bytes) override;
  void flush() override;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  bool owned_;
  std::size_t capacity_;
  std::string buf_;
};

// Writes all of `bytes`, retrying after interruptions and short writes.
std::error_code write_all(int fd, std::string_view bytes) noexcept;

// Opens `path` for appending, created when missing (0666 before the umask),
// never truncated. Only a regular file is opened: a symbolic link there is
// refused (never followed to append to its target), and so is a FIFO or a
// device, at once (FileRefusal codes of kivo_sdk/files/read_file.hpp).
kivo::Result<int, std::error_code> open_for_append(const std::filesystem::path& path) noexcept;

// The process's standard error behind a buffer of the default capacity.
std::shared_ptr<LogOutput> standard_error_output();

}  // namespace kivo_sdk::log
