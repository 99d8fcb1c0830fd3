/*
 * Writes log bytes to files and to the console. write_all and open_for_append work on plain
 * descriptors, and FdOutput adds a buffer over write_all. ConsoleOutput also buffers, but is built
 * not to wait for a slow reader: choose_mode picks a way to write for the kind of descriptor,
 * attempt tries once, and write_lines drops and counts the lines that were not taken.
 */
#include "kivo_sdk/log/log_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "kivo_core/files/read_file.hpp"

namespace kivo_sdk::log {

// Carries on after short writes and interrupted calls. On an error, part of the bytes may already
// be written. A full non-blocking descriptor counts as an error (EAGAIN), so give it a blocking
// one if waiting is wanted.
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
    // ELOOP can also come from too many links earlier in the path, so lstat checks that the last
    // component is itself a link.
    if (e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return kivo::err(std::error_code(kivo_core::FileRefusal::SymbolicLink));
    // A FIFO without a reader.
    if (e == ENXIO) return kivo::err(std::error_code(kivo_core::FileRefusal::NotRegularFile));
    return kivo::err(std::error_code(e, std::generic_category()));
  }
  struct stat st {};
  std::error_code refusal;
  // The checks use the open descriptor, so they concern the very file that will be written, even
  // if the path is changed meanwhile. O_NONBLOCK was needed only for the open and is taken off
  // again for a regular file.
  if (::fstat(fd, &st) != 0) refusal = std::error_code(errno, std::generic_category());
  else if (!S_ISREG(st.st_mode)) refusal = kivo_core::FileRefusal::NotRegularFile;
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
  // Flushing first keeps the bytes in order. With a capacity of 100 and 80 bytes held, 30 more
  // cause a flush and are then buffered, while 150 more are written directly after the flush.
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

ConsoleOutput::ConsoleOutput(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  buf_.reserve(capacity_);
  choose_mode();
}

void ConsoleOutput::choose_mode() {
  if (own_fd_ >= 0) ::close(own_fd_);
  own_fd_ = -1;
  mode_ = Mode::Plain;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  // Remembers which file the descriptor names, so that follow_descriptor can notice when the same
  // number is pointed elsewhere, as dup2 does.
  target_ = {st.st_dev, st.st_ino};
  if (S_ISREG(st.st_mode)) return;  // a file: its writes do not wait for a reader
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::Socket;
    return;
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) return;  // never waits as it is
  if (S_ISFIFO(st.st_mode)) {
    // A description of its own: setting O_NONBLOCK on the one given would
    // change it for every process that shares it.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    own_fd_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own_fd_ >= 0) return;
  }
  // Left for terminals and other devices, and for pipes that could not be opened again: poll is
  // asked before each write.
  mode_ = Mode::WhenReady;
}

ConsoleOutput::~ConsoleOutput() {
  flush();
  if (own_fd_ >= 0) ::close(own_fd_);
}

ssize_t ConsoleOutput::attempt(std::string_view bytes) noexcept {
  for (;;) {
    ssize_t n = -1;
    switch (mode_) {
      case Mode::Plain: n = ::write(own_fd_ >= 0 ? own_fd_ : fd_, bytes.data(), bytes.size()); break;
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
      // the process.
      case Mode::Socket: n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL); break;
      case Mode::WhenReady: {
        pollfd p{fd_, POLLOUT, 0};
        // A timeout of 0 makes this a check without waiting. If poll itself fails, n stays -1, and
        // an EINTR is retried below.
        const int ready = ::poll(&p, 1, 0);
        if (ready == 0 || (ready > 0 && (p.revents & POLLOUT) == 0)) {
          errno = EAGAIN;
          return -1;
        }
        // Writable means room for a limited amount only; a larger write to a blocking pipe could
        // still wait.
        if (ready > 0) n = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        break;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void ConsoleOutput::follow_descriptor() {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && std::pair{st.st_dev, st.st_ino} != target_) choose_mode();
}

void ConsoleOutput::write_lines(std::string_view lines) {
  // A pipe opened again stays the one the descriptor named then.
  follow_descriptor();
  // The end of a line cut short goes first, or the next line would join it.
  if (cut_line_) {
    if (attempt("\n") != 1) {
      tally_.dropped_lines += static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
      return;
    }
    cut_line_ = false;
  }
  while (!lines.empty()) {
    // Whole lines of at most PIPE_BUF bytes, which a pipe takes whole or not at all.
    std::size_t chunk = lines.size();
    if (chunk > PIPE_BUF) {
      // Finds the last newline that keeps the chunk within PIPE_BUF: with a limit of 4096 and two
      // lines of 3000 bytes, the first chunk is 3000 bytes.
      const std::size_t end = lines.rfind('\n', PIPE_BUF - 1);
      chunk = end == std::string_view::npos ? lines.find('\n') : end + 1;
      if (chunk == std::string_view::npos) chunk = lines.size();
    }
    const ssize_t n = attempt(lines.substr(0, chunk));
    // One refusal drops everything left, not just this chunk, so a stuck reader costs one attempt
    // per call.
    if (n <= 0) {
      tally_.dropped_lines += static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
      return;
    }
    tally_.wrote = true;
    const auto taken = static_cast<std::size_t>(n);
    if (taken < chunk) {
      // Not all of it: the rest is dropped from the line it stopped in.
      cut_line_ = lines[taken - 1] != '\n';
      // The cut line's newline is still in the remainder, so that line is counted as dropped: if 4
      // bytes of "ab\ncd\n" are taken, "d\n" is left, which counts one line and sets cut_line_.
      lines.remove_prefix(taken);
      tally_.dropped_lines += static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
      return;
    }
    lines.remove_prefix(chunk);
  }
}

void ConsoleOutput::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > capacity_) flush();
  if (bytes.size() > capacity_) {
    write_lines(bytes);
    return;
  }
  buf_.append(bytes);
}

void ConsoleOutput::flush() {
  if (buf_.empty()) return;
  write_lines(buf_);
  buf_.clear();
}

// Hands over the counts gathered since the last call and starts a fresh tally.
OutputTally ConsoleOutput::take_tally() { return std::exchange(tally_, OutputTally{}); }

std::shared_ptr<LogOutput> standard_error_output() { return std::make_shared<ConsoleOutput>(STDERR_FILENO); }

}  // namespace kivo_sdk::log
