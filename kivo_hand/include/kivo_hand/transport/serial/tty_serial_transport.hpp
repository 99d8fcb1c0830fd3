// TtySerialTransport: a HandTransport over a tty node in raw mode (the
// tactile glove's USB serial port). Reads are serialised and writes are
// serialised, each with its own lock, so a write never waits for a read's
// time-out; read returns 0 when nothing arrived in time. Failures map to HandTransportError:
// EIO, ENXIO, ENODEV, ENOTCONN, EPIPE and a hang-up are Disconnected, a write
// that did not finish in time is Timeout, anything else Io with its text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kivo_core/result.hpp"
#include "kivo_hand/error/driver_errors.hpp"
#include "kivo_hand/transport/hand_transport.hpp"

namespace kivo_hand {

// Why a tty node did not open: the errno and its text. ENOENT, ENODEV,
// ENXIO, EBUSY and ENOTTY (a node that is no tty) are the no-device kind.
struct TtyOpenError {
  int error_number = 0;
  std::string text;
  bool no_device() const noexcept;
};

class TtySerialTransport final : public HandTransport {
 public:
  static constexpr std::uint32_t kDefaultBaud = 115200;
  static constexpr std::chrono::milliseconds kDefaultTimeout{100};

  // Opens `path` in raw mode at `baud` (8N1, no flow control), for this
  // process only (TIOCEXCL) until the transport goes (TIOCNXCL).
  static kivo::Result<std::shared_ptr<TtySerialTransport>, TtyOpenError> open(const std::string& path,
                                                                              std::uint32_t baud = kDefaultBaud);
  ~TtySerialTransport() override;
  TtySerialTransport(const TtySerialTransport&) = delete;
  TtySerialTransport& operator=(const TtySerialTransport&) = delete;

  kivo::Result<kivo::Unit, HandTransportError> write(std::span<const std::uint8_t> bytes,
                                                     std::chrono::milliseconds timeout) override;
  kivo::Result<std::size_t, HandTransportError> read(std::span<std::uint8_t> buffer,
                                                     std::chrono::milliseconds timeout) override;

  // The failure for an errno of a read or a write.
  static HandTransportError error_from_errno(int error_number);

 private:
  explicit TtySerialTransport(int fd) : fd_(fd) {}

  std::mutex read_mutex_;
  std::mutex write_mutex_;
  int fd_;
};

// Opens the glove's node at 115200 baud: a no-device failure is Busy when
// the path exists and NotFound when it does not, anything else Io.
kivo::Result<std::shared_ptr<TtySerialTransport>, HandTransportError> open_tactile_serial(const std::string& path);

}  // namespace kivo_hand
