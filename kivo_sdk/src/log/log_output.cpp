#include "kivo_sdk/log/log_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kivo_sdk/files/read_file.hpp"

namespace kivo_sdk::log {

std::error_code write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

kivo::Result<int, std::error_code> open_for_append(const std::filesystem::path& path) noexcept {
  // Non-blocking: opening a FIFO for writing would wait for a reader.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return kivo::err(std::error_code(FileRefusal::SymbolicLink));
    // A FIFO without a reader.
    if (e == ENXIO) return kivo::err(std::error_code(FileRefusal::NotRegularFile));
    return kivo::err(std::error_code(e, std::generic_category()));
  }
  struct stat st {};
  std::error_code refusal;
  if (::fstat(fd, &st) != 0) refusal = std::error_code(errno, std::generic_category());
  else if (!S_ISREG(st.st_mode)) refusal = FileRefusal::NotRegularFile;
  else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    refusal = std::error_code(errno, std::generic_category());
  if (refusal) {
    ::close(fd);
    return kivo::err(refusal);
  }
  return fd;
}

FdOutput::FdOutput(int fd, bool owned, std::size_t capacity) : fd_(fd), owned_(owned), capacity_(capacity) {
  buf_.reserve(capacity_);
}

FdOutput::~FdOutput() {
  flush();
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdOutput::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > capacity_) flush();
  if (bytes.size() > capacity_) {
    (void)write_all(fd_, bytes);
    return;
  }
  buf_.append(bytes);
}

void FdOutput::flush() {
  if (buf_.empty()) return;
  (void)write_all(fd_, buf_);
  buf_.clear();
}

std::shared_ptr<LogOutput> standard_error_output() { return std::make_shared<FdOutput>(STDERR_FILENO, false); }

}  // namespace kivo_sdk::log
