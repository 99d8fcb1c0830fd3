#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kivo_core/file_ops.hpp"
#include "kivo_mcap/sink.hpp"

namespace kivo_mcap {

kivo::Result<std::unique_ptr<FileSink>, McapError> FileSink::create(const std::filesystem::path& path) {
  const int fd = kivo_core::file_ops().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return kivo::err(McapError::io("create " + path.string(), errno));
  return std::make_unique<FileSink>(fd, true);
}

FileSink::FileSink(int fd, bool owned) noexcept : fd_(fd), owned_(owned) { buffer_.reserve(kBufferSize); }

FileSink::~FileSink() {
  if (fd_ < 0) return;
  (void)flush();
  if (owned_) kivo_core::file_ops().close(fd_);
}

kivo::Result<kivo::Unit, McapError> FileSink::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return kivo::Unit{};
  }
  if (auto r = flush(); !r.ok()) return r;
  if (bytes.size() >= kBufferSize) return write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, McapError> FileSink::flush() {
  if (buffer_.empty()) return kivo::Unit{};
  auto r = write_all(buffer_);
  buffer_.clear();  // what failed to go out is not tried again
  return r;
}

kivo::Result<kivo::Unit, McapError> FileSink::close() {
  if (fd_ < 0) return kivo::Unit{};
  auto r = flush();
  if (!owned_) return r;
  kivo_core::FileOps& ops = kivo_core::file_ops();
  if (r.ok() && ops.fsync(fd_) != 0) r = failed("sync MCAP output");
  // A failed close may report a lost write-back: a failed write all the same.
  if (ops.close(fd_) != 0 && r.ok()) r = failed("close MCAP output");
  fd_ = -1;
  return r;
}

kivo::Result<kivo::Unit, McapError> FileSink::failed(const char* operation) {
  os_error_ = errno;
  return kivo::err(McapError::io(operation, os_error_));
}

kivo::Result<kivo::Unit, McapError> FileSink::write_all(std::span<const std::uint8_t> bytes) {
  // After a failed write the file may end within a record: nothing more
  // goes after it, so that it reads up to there.
  if (os_error_ != 0) return kivo::err(McapError::io("write MCAP output", os_error_));
  kivo_core::FileOps& ops = kivo_core::file_ops();
  while (!bytes.empty()) {
    const ssize_t n = ops.write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write MCAP output");
    }
    if (n == 0) {
      errno = EIO;
      return failed("write MCAP output");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return kivo::Unit{};
}

}  // namespace kivo_mcap
