/*
 * Links to a device over a serial port: opening configures the line, then frames travel both ways
 * through asio. Received bytes pass from the read in flight into the parser, which cuts whole
 * frames from them, so one read can complete no frame or several, the extra ones waiting for later
 * receives. Reads and writes belong to the port rather than to the call that started them, so a
 * dropped call leaves its operation for the next one to settle.
 */
#include "kivo_client/transport/usb.hpp"

#include <termios.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <asio/serial_port.hpp>
#include <asio/write.hpp>

#include "kivo_client/log_targets.hpp"
#include "kivo_rt/io.hpp"
#include "kivo_rt/log.hpp"
#include "log_text.hpp"

namespace kivo_client::transport {
namespace {
namespace io = kivo::rt::io;
}  // namespace

struct UsbTransport::Port {
  explicit Port(std::shared_ptr<asio::io_context> c) : ctx(std::move(c)), port(*ctx) {}

  std::shared_ptr<asio::io_context> ctx;  // outlives the port
  asio::serial_port port;
  // A read stays in flight when the receive that started it is dropped; its
  // bytes land in `read_buffer` and are taken by the next receive.
  io::Completion<> read_done;
  // Shared with the handler of the read in flight, so the memory stays valid even if the port is
  // destroyed before that handler.
  std::shared_ptr<std::array<std::uint8_t, kReadSize>> read_buffer =
      std::make_shared<std::array<std::uint8_t, kReadSize>>();
  io::Completion<> write_done;
};

UsbTransport::UsbTransport(std::unique_ptr<Port> port, DiscoveredDevice info)
    : DeviceTransport(std::move(info)), port_(std::move(port)) {}

UsbTransport::~UsbTransport() = default;

// Gives one frame, 0 bytes when the read timeout passes first, or an error. The deadline is set on
// the first poll and kept in `call`, so polling again does not restart it.
std::optional<RecvResult> UsbTransport::poll_recv(kivo::rt::Context& cx, std::span<std::uint8_t> out, CallState& call) {
  auto deliver = [&](const std::vector<std::uint8_t>& frame) -> RecvResult {
    // A frame longer than `out` is cut and its tail is lost, as the parser has already let it go:
    // 80 bytes into room for 64 give 64.
    const std::size_t n = std::min(out.size(), frame.size());
    std::copy_n(frame.begin(), n, out.begin());
    return n;
  };
  if (!call.deadline) {
    // An earlier read may have brought more than one frame; a leftover goes out without touching
    // the port.
    if (auto frame = parser_.extract()) return deliver(*frame);
    call.deadline.emplace(kivo::rt::deadline_after(read_timeout_));
  }
  for (;;) {
    if (port_->read_done.busy()) {
      auto done = port_->read_done.take(cx);
      if (!done) {
        if (call.deadline->poll(cx)) return RecvResult(std::size_t{0});
        return std::nullopt;
      }
      if (done->ec) {
        // A hung-up port reads as end of file: the link is gone.
        KIVO_WARN(log_target::kTransportUsb, "USB recv error: {}", done->ec.message());
        return RecvResult(kivo::err(io_error(done->ec.message())));
      }
      if (done->bytes == 0) continue;
      KIVO_TRACE(log_target::kTransportUsb, "USB raw recv: {} bytes", done->bytes);
      parser_.push(std::span<const std::uint8_t>(port_->read_buffer->data(), done->bytes));
      if (auto frame = parser_.extract()) return deliver(*frame);
      continue;
    }
    // Also reached after bytes that completed no frame, so a steady trickle cannot hold the call
    // past its deadline.
    if (kivo::rt::Clock::now() >= call.deadline->deadline()) return RecvResult(std::size_t{0});
    port_->port.async_read_some(asio::buffer(*port_->read_buffer),
                                [h = port_->read_done.handler(), keep = port_->read_buffer](
                                    const std::error_code& ec, std::size_t n) mutable { h(ec, n); });
  }
}

std::optional<SendResult> UsbTransport::poll_send(kivo::rt::Context& cx, std::span<const std::uint8_t> frame,
                                                  CallState& call) {
  // Runs until the write is started, then is skipped by later polls, so the frame is not written
  // twice. The result of an abandoned write is dropped, not reported as this send's.
  if (call.step == 0) {
    // A write of an abandoned send may still be running: let it finish first.
    if (port_->write_done.busy() && !port_->write_done.take(cx)) return std::nullopt;
    KIVO_TRACE(log_target::kTransportUsb, "USB send: {} bytes", frame.size());
    // The handler owns this copy, because the caller's `frame` may be gone while the write still
    // runs.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(frame.begin(), frame.end());
    asio::async_write(
        port_->port, asio::buffer(*bytes),
        [h = port_->write_done.handler(), bytes](const std::error_code& ec, std::size_t n) mutable { h(ec, n); });
    call.step = 1;
  }
  auto done = port_->write_done.take(cx);
  if (!done) return std::nullopt;
  if (done->ec) return SendResult(kivo::err(io_error(done->ec.message())));
  // A finished write means only that the kernel took the bytes; this blocks the thread until they
  // are transmitted, and success is reported after that.
  if (::tcdrain(port_->port.native_handle()) != 0) {
    return SendResult(kivo::err(io_error(std::error_code(errno, std::system_category()).message())));
  }
  return SendResult(kivo::Unit{});
}

namespace usb {

std::optional<std::string> port_serial_number(const std::string& path) {
  namespace fs = std::filesystem;
  constexpr std::string_view kDev = "/dev/";
  if (!path.starts_with(kDev)) return std::nullopt;
  const std::string name = path.substr(kDev.size());
  // "/dev/ttyACM0" leaves "ttyACM0", a name to look up in sysfs; "/dev/serial/by-id/x" leaves a
  // further slash and gives nothing.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path dir = fs::canonical(fs::path("/sys/class/tty") / name / "device", ec);
  if (ec) return std::nullopt;
  // The tty's device is a USB interface; the USB device above it carries the
  // vendor ID and, when the device has one, the serial-number string.
  for (; dir.has_relative_path() && dir != "/sys/devices"; dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", ec)) continue;
    std::ifstream in(dir / "serial");
    std::string sn;
    // The nearest directory with a vendor ID ends the search even without a serial number:
    // climbing on could reach a hub and report its number instead.
    if (!in || !std::getline(in, sn)) return std::nullopt;
    return sn;
  }
  return std::nullopt;
}

kivo::rt::Task<kivo::Result<std::unique_ptr<UsbTransport>, TransportError>> open(std::string path) {
  using Out = kivo::Result<std::unique_ptr<UsbTransport>, TransportError>;
  KIVO_DEBUG(log_target::kTransportUsb, "Opening USB port: {} (baud: {})", path, UsbTransport::kBaudRate);
  auto ctx = io::current_context();
  std::error_code ec;
  std::unique_ptr<UsbTransport::Port> port;
  if (!ctx) {
    ec = std::make_error_code(std::errc::operation_not_supported);
  } else {
    port = std::make_unique<UsbTransport::Port>(std::move(ctx));
    auto& p = port->port;
    // Opening puts the line into raw mode (no echo, no line editing, no
    // XON/XOFF, no CR/LF mapping); the rest is set explicitly.
    p.open(path, ec);
    // Each call overwrites `ec`, so the checks keep a later success from clearing the first
    // failure.
    if (!ec) p.set_option(asio::serial_port::baud_rate(UsbTransport::kBaudRate), ec);
    if (!ec) p.set_option(asio::serial_port::character_size(8), ec);
    if (!ec) p.set_option(asio::serial_port::parity(asio::serial_port::parity::none), ec);
    if (!ec) p.set_option(asio::serial_port::stop_bits(asio::serial_port::stop_bits::one), ec);
    if (!ec) p.set_option(asio::serial_port::flow_control(asio::serial_port::flow_control::none), ec);
  }
  if (ec) {
    KIVO_ERROR(log_target::kTransportUsb, "Failed to open serial port {}: {}", path, ec.message());
    co_return Out(kivo::err(io_error(ec.message())));
  }
  auto sn = port_serial_number(path);
  KIVO_INFO(log_target::kTransportUsb, "USB port opened: {} (SN: {})", path, debug_option(sn));
  auto info = DiscoveredDevice::usb(path, std::move(sn));
  co_return Out(std::make_unique<UsbTransport>(std::move(port), std::move(info)));
}

}  // namespace usb
}  // namespace kivo_client::transport
