// Where the MCAP writer's bytes go. The writer only appends, so a sink needs
// no seeking; it counts positions itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_mcap/error.hpp"

namespace kivo_mcap {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends all of `bytes` or fails.
  virtual kivo::Result<kivo::Unit, McapError> write(std::span<const std::uint8_t> bytes) = 0;
  // Hands everything written so far on to the layer below.
  virtual kivo::Result<kivo::Unit, McapError> flush() = 0;
  // Hands everything on and releases what is below, for good: a file is
  // flushed to stable storage and closed. A sink without more to release
  // flushes.
  virtual kivo::Result<kivo::Unit, McapError> close() { return flush(); }
};

// A file written through an 8 KiB buffer: writes smaller than the buffer are
// gathered, larger ones go straight to the file once the buffer is out.
// Destroying it writes out what is buffered (an error there is lost: call
// flush() or close() to see it) and closes a file it owns. The calls go
// through kivo_core::file_ops().
class FileSink final : public ByteSink {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Creates or truncates `path` (permission bits 0666 less the umask).
  static kivo::Result<std::unique_ptr<FileSink>, McapError> create(const std::filesystem::path& path);
  // A file descriptor the caller opened for writing; closed at the end when
  // `owned`.
  FileSink(int fd, bool owned) noexcept;
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  kivo::Result<kivo::Unit, McapError> write(std::span<const std::uint8_t> bytes) override;
  kivo::Result<kivo::Unit, McapError> flush() override;
  // Flushes, fsyncs and closes a file it owns (only flushes one it does
  // not); a failure of any of them fails the close.
  kivo::Result<kivo::Unit, McapError> close() override;
  int fd() const noexcept { return fd_; }
  // The system error number of the last failed call, 0 before any. After a
  // failed write nothing more is written.
  int os_error() const noexcept { return os_error_; }

 private:
  kivo::Result<kivo::Unit, McapError> write_all(std::span<const std::uint8_t> bytes);

  kivo::Result<kivo::Unit, McapError> failed(const char* operation);

  int fd_;
  bool owned_;
  int os_error_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace kivo_mcap
