// Byte outputs of the log writers: the SDK log file and the terminal. The real
// one writes to a file descriptor through a buffer; tests put fakes in its
// place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kivo_core/result.hpp"

namespace kivo_sdk::log {

// What an output that may refuse lines did since it was last asked.
struct OutputTally {
  std::uint64_t dropped_lines = 0;
  bool wrote = false;  // some bytes went out
};

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Takes whole lines; errors are the output's own business.
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
  // Outputs that never refuse a line report nothing.
  virtual OutputTally take_tally() { return {}; }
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

// The terminal copy: a buffer of whole lines over a descriptor that is
// written without ever blocking the writer. What the descriptor does not take
// at once (a full pipe nobody reads, a stopped terminal) is dropped by whole
// lines and counted. A pipe is written through a descriptor of its own
// opened non-blocking (the one it was given keeps its mode), a socket with
// non-blocking sends, a terminal or other device only when it is ready for a
// write of at most PIPE_BUF bytes; a regular file is written as usual.
class ConsoleOutput final : public LogOutput {
 public:
  explicit ConsoleOutput(int fd, std::size_t capacity = FdOutput::kDefaultCapacity);
  ~ConsoleOutput() override;
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  void write(std::string_view bytes) override;
  void flush() override;
  OutputTally take_tally() override;

 private:
  enum class Mode { Plain, Socket, WhenReady };
  void choose_mode();
  // Chooses again when the descriptor was pointed elsewhere (dup2).
  void follow_descriptor();
  // Bytes taken by one attempt; -1 with errno set when none.
  ssize_t attempt(std::string_view bytes) noexcept;
  void write_lines(std::string_view lines);

  int fd_;
  int own_fd_ = -1;  // the pipe opened again, non-blocking
  std::pair<dev_t, ino_t> target_{};
  Mode mode_ = Mode::Plain;
  std::size_t capacity_;
  std::string buf_;
  bool cut_line_ = false;  // the terminal holds the start of a line without its end
  OutputTally tally_;
};

// Writes all of `bytes`, retrying after interruptions and short writes.
std::error_code write_all(int fd, std::string_view bytes) noexcept;

// Opens `path` for appending, created when missing (0666 before the umask),
// never truncated. Only a regular file is opened: a symbolic link there is
// refused (never followed to append to its target), and so is a FIFO or a
// device, at once (FileRefusal codes of kivo_core/files/read_file.hpp).
kivo::Result<int, std::error_code> open_for_append(const std::filesystem::path& path) noexcept;

// The process's standard error as a ConsoleOutput of the default capacity.
std::shared_ptr<LogOutput> standard_error_output();

}  // namespace kivo_sdk::log
