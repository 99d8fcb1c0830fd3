// The USB serial transport: the device's virtual COM port at 115200 baud in
// raw mode. Frames arrive as a byte stream; UsbFrameParser cuts them out by
// the header's magic byte and payload length. Log target
// "kivo_client::transport::usb".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_client/transport/transport.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_client::transport {

// Received serial bytes not yet cut into frames. The CRC trailer is not
// checked here: frames are delivered as cut.
class UsbFrameParser {
 public:
  static constexpr std::size_t kInitialCapacity = 32768;
  static constexpr std::size_t kMaxSize = 65536;

  UsbFrameParser() { buffer_.reserve(kInitialCapacity); }

  // Appends newly read bytes; when the buffer would exceed kMaxSize the
  // oldest bytes are dropped first.
  void push(std::span<const std::uint8_t> bytes);
  // The next whole frame (removed from the buffer), or none.
  std::optional<std::vector<std::uint8_t>> extract();

  std::span<const std::uint8_t> buffered() const noexcept { return buffer_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t max_size_ = kMaxSize;
};

class UsbTransport final : public DeviceTransport {
 public:
  static constexpr std::uint32_t kBaudRate = 115200;
  static constexpr std::size_t kReadSize = 1500;
  static constexpr kivo::rt::Duration kReadTimeout = std::chrono::milliseconds(100);

  struct Port;  // the open port (asio), private to the implementation
  UsbTransport(std::unique_ptr<Port> port, DiscoveredDevice info);
  ~UsbTransport() override;

 private:
  std::unique_ptr<Port> port_;
  UsbFrameParser parser_;
  kivo::rt::Duration read_timeout_ = kReadTimeout;

  // Reached only through the Transport's send() and recv().
  // One whole frame per call, copied to `out` (cut to its size); 0 when no
  // whole frame arrived within 100 ms.
  std::optional<RecvResult> poll_recv(kivo::rt::Context& cx, std::span<std::uint8_t> out, CallState& call) override;
  // Writes every byte, then drains the port.
  std::optional<SendResult> poll_send(kivo::rt::Context& cx, std::span<const std::uint8_t> frame,
                                      CallState& call) override;
};

namespace usb {

// Opens the serial port at `path` (115200 baud, 8N1, no flow control, raw)
// on the calling task's runtime. TransportError::Io with the system's text
// when it cannot be opened.
kivo::rt::Task<kivo::Result<std::unique_ptr<UsbTransport>, TransportError>> open(std::string path);

// The USB serial-number string of the port at `path` ("/dev/<name>"), when
// the system reports the port as a USB device with one.
std::optional<std::string> port_serial_number(const std::string& path);

}  // namespace usb
}  // namespace kivo_client::transport
