/*
 * Gathers small writes in buffer_ and passes them to a file descriptor in larger ones. write_all()
 * repeats ::write until all bytes are out, going on after a short write and retrying on EINTR. The
 * destructor flushes but drops any error, so a caller who needs the result calls flush() first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kivo_mcap/sink.hpp"

namespace kivo_mcap {

kivo::Result<std::unique_ptr<FileSink>, McapError> FileSink::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return kivo::err(McapError::io("create " + path.string(), errno));
  return std::make_unique<FileSink>(fd, true);
}

FileSink::FileSink(int fd, bool owned) noexcept : fd_(fd), owned_(owned) { buffer_.reserve(kBufferSize); }

FileSink::~FileSink() {
  (void)flush();
  if (owned_) ::close(fd_);
}

kivo::Result<kivo::Unit, McapError> FileSink::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return kivo::Unit{};
  }
  // Bytes already buffered go out first, which keeps the output in call order. After that a span
  // of kBufferSize or more skips the buffer and a shorter one starts it afresh.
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

kivo::Result<kivo::Unit, McapError> FileSink::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kivo::err(McapError::io("write MCAP output", errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return kivo::Unit{};
}

}  // namespace kivo_mcap
