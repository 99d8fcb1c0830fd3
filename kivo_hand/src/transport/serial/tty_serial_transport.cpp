/*
 * Carries bytes over a tty opened raw, exclusive and non-blocking, with poll supplying the
 * timeouts. Reading and writing take separate mutexes, so a waiting read does not hold up a write,
 * while two writers cannot interleave their bytes. A read that finds nothing in time succeeds with
 * zero bytes, whereas a write that cannot finish in time fails with Timeout.
 */
#include "kivo_hand/transport/serial/tty_serial_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kivo_hand {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::system_category().message(e); }

speed_t speed_of(std::uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    // A rate not listed above runs at 115200, so a new rate needs its own case.
    default: return B115200;
  }
}

// poll takes an int and waits without limit on a negative one, so negative durations become 0 and
// long ones stop at the largest int.
int poll_ms(std::chrono::milliseconds t) {
  if (t.count() <= 0) return 0;
  return t.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(t.count());
}

}  // namespace

bool TtyOpenError::no_device() const noexcept {
  return error_number == ENOENT || error_number == ENODEV || error_number == ENXIO || error_number == EBUSY ||
         error_number == ENOTTY;
}

kivo::Result<std::shared_ptr<TtySerialTransport>, TtyOpenError> TtySerialTransport::open(const std::string& path,
                                                                                         std::uint32_t baud) {
  const auto fail = [](int e) { return kivo::err(TtyOpenError{e, errno_text(e)}); };
  // O_NOCTTY keeps the tty from becoming the controlling terminal, O_NONBLOCK leaves the waiting
  // to poll, and O_CLOEXEC keeps the descriptor out of executed programs.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // From here the port owns fd, so each failure below closes it through the destructor. The error
  // is built from errno before that destructor runs.
  std::shared_ptr<TtySerialTransport> port(new TtySerialTransport(fd));
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(errno);
  ::cfmakeraw(&tio);
  // CLOCAL ignores the modem control lines and CREAD enables the receiver. With the 8 data bits
  // set by cfmakeraw, the flags cleared next leave no parity, one stop bit and no hardware flow
  // control.
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS | PARENB);
  // With both at 0 a read returns at once with what has arrived, so zero bytes alone do not mean a
  // hang-up.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed_of(baud));
  ::cfsetospeed(&tio, speed_of(baud));
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(errno);
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno);
  return port;
}

TtySerialTransport::~TtySerialTransport() {
  if (fd_ < 0) return;
  // The exclusive mode belongs to the tty, not to this descriptor: it outlives
  // the close while any other descriptor (a second opener, the far side of a
  // pty) keeps the tty open, and would refuse every later open but root's.
  (void)::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
}

HandTransportError TtySerialTransport::error_from_errno(int e) {
  // These values mean that the far side is gone; the rest keep their system text as Io.
  if (e == EIO || e == ENXIO || e == ENODEV || e == ENOTCONN || e == EPIPE) return HandTransportError::Disconnected{};
  return HandTransportError::Io{errno_text(e)};
}

kivo::Result<kivo::Unit, HandTransportError> TtySerialTransport::write(std::span<const std::uint8_t> bytes,
                                                                       std::chrono::milliseconds timeout) {
  std::lock_guard lock(write_mutex_);
  const auto deadline = Clock::now() + timeout;
  // One deadline covers the whole span, and a partial write just moves it on: 4 of 10 bytes taken
  // leave 6 to send. A Timeout can therefore follow bytes that already went out. The write is
  // tried before the clock is read, so even a zero timeout gets one attempt.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return kivo::err(error_from_errno(errno));
    // The cast rounds down, so less than a whole millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kivo::err(HandTransportError(HandTransportError::Timeout{}));
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, poll_ms(left)) < 0 && errno != EINTR) return kivo::err(error_from_errno(errno));
    // A hang-up that still reports POLLOUT goes back to write, whose errno then decides. After
    // EINTR revents is still 0 and the loop goes on.
    if ((p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLOUT) == 0) {
      return kivo::err(HandTransportError(HandTransportError::Disconnected{}));
    }
  }
  return kivo::Unit{};
}

kivo::Result<std::size_t, HandTransportError> TtySerialTransport::read(std::span<std::uint8_t> buffer,
                                                                       std::chrono::milliseconds timeout) {
  std::lock_guard lock(read_mutex_);
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, poll_ms(timeout));
  if (r < 0) {
    if (errno == EINTR) return std::size_t{0};
    return kivo::err(error_from_errno(errno));
  }
  if (r == 0) return std::size_t{0};
  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::size_t{0};
    return kivo::err(error_from_errno(errno));
  }
  // Bytes still buffered at a hang-up are delivered first; Disconnected follows once a read comes
  // back empty.
  if (n == 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
    return kivo::err(HandTransportError(HandTransportError::Disconnected{}));
  }
  return static_cast<std::size_t>(n);
}

kivo::Result<std::shared_ptr<TtySerialTransport>, HandTransportError> open_tactile_serial(const std::string& path) {
  auto port = TtySerialTransport::open(path, TtySerialTransport::kDefaultBaud);
  if (port) return std::move(*port);
  if (port.error().no_device()) {
    // If the node still exists the device is there but cannot be taken, so EBUSY on an existing
    // path gives Busy and ENOENT on a missing one gives NotFound.
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return kivo::err(HandTransportError(HandTransportError::Busy{}));
    return kivo::err(HandTransportError(HandTransportError::NotFound{}));
  }
  return kivo::err(HandTransportError(HandTransportError::Io{port.error().text}));
}

}  // namespace kivo_hand
