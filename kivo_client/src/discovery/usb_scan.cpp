// USB half of discovery: serial-port enumeration over udev and the
// DISCOVER probe written to each candidate port.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "kivo_client/discovery/discovery.hpp"
#include "kivo_client/discovery/udev.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::discovery {
namespace {

namespace proto = kivo_core::proto;
using Clock = std::chrono::steady_clock;

// Guards the enumerator slot, which may be replaced while a scan on another thread reads it.
std::mutex g_enum_mutex;
PortEnumerator& enumerator_slot() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* e = new PortEnumerator();
  return *e;
}

// Parses a whole string as hexadecimal: "1a2b" gives 6699. Null, empty text, trailing characters
// and values above FFFF give nothing, so "10000" is refused rather than cut to 16 bits.
std::optional<std::uint16_t> hex_u16(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 16);
  if (*end != '\0' || v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// An open serial port in raw mode, closed on destruction.
class SerialPort {
 public:
  static std::optional<SerialPort> open(const std::string& path) {
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open
    // and later calls from hanging on a silent line; write_all and read do their waiting in poll.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Wrapped at once so that the early returns below close the descriptor.
    SerialPort port(fd);
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return std::nullopt;
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver. The next line selects
    // one stop bit and turns hardware flow control off.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return std::nullopt;
    return port;
  }
  // The source is left with -1, so its destructor does not close the descriptor that has moved
  // here.
  SerialPort(SerialPort&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  SerialPort& operator=(SerialPort&&) = delete;
  ~SerialPort() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Every byte, waiting at most `limit` for room.
  bool write_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        // A write may take only part of the data, so the span shrinks to what is still to be sent.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      // The wait is worked out anew from the fixed deadline, so partial writes and interruptions
      // cannot stretch the total limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
  }

  // Up to `out.size()` bytes within `timeout`: the count, 0 on a time-out,
  // none on an error.
  std::optional<std::size_t> read(std::span<std::uint8_t> out, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // An interrupted wait is reported as 0 bytes, like a time-out, so the caller just tries again.
    if (r < 0) return errno == EINTR ? std::optional<std::size_t>(0) : std::nullopt;
    if (r == 0) return 0;
    if ((p.revents & POLLIN) == 0) return std::nullopt;  // hang-up or error
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR ? std::optional<std::size_t>(0) : std::nullopt;
    return static_cast<std::size_t>(n);
  }

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  int fd_;
};

// Waits up to 500 ms for a DISCOVER answer on `port`.
std::optional<DiscoverReply> await_reply(SerialPort& port) {
  constexpr auto kWindow = std::chrono::milliseconds(500);
  std::vector<std::uint8_t> buf;
  buf.reserve(4096);
  std::array<std::uint8_t, 256> chunk{};
  const auto start = Clock::now();
  while (Clock::now() - start < kWindow) {
    // Short reads let the loop look at the window often. A read begun just before the window
    // closes may run up to 50 ms past it.
    auto n = port.read(chunk, std::chrono::milliseconds(50));
    if (!n) return std::nullopt;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    for (;;) {
      // Drops everything before the next magic byte, such as noise or the tail of a broken frame.
      // With no magic byte the buffer ends up empty.
      auto magic = std::find(buf.begin(), buf.end(), proto::kMagic);
      buf.erase(buf.begin(), magic);
      if (buf.size() < proto::kHeaderLen) break;
      auto header = proto::WireHeader::decode(buf);
      if (!header.ok()) {
        // This magic byte did not start a valid header. Removing just that byte moves the search
        // on; otherwise the same position would be found forever.
        buf.erase(buf.begin());
        continue;
      }
      const std::size_t len = header->payload_len + proto::kFrameOverhead;
      // The frame is not complete yet; its bytes stay in the buffer until a later read brings the
      // rest.
      if (buf.size() < len) break;
      std::vector<std::uint8_t> frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
      // A frame that is not a usable DISCOVER answer has already been removed, so the loop goes on
      // with whatever follows it.
      if (auto reply = parse_discover_response(frame)) return reply;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<SerialPortInfo>> enumerate_serial_ports(Udev& udev) {
  auto syspaths = udev.scan_subsystem("tty");
  if (!syspaths) return std::nullopt;
  std::vector<SerialPortInfo> out;
  for (const std::string& syspath : *syspaths) {
    const std::unique_ptr<UdevDevice> dev = udev.device(syspath);
    // A device can be unplugged between the listing and this lookup, so a missing one is skipped
    // and does not fail the whole enumeration.
    if (!dev) continue;
    const char* node = dev->devnode();
    // Only ttys backed by a device (not the virtual consoles).
    if (node == nullptr || !dev->has_parent()) continue;
    SerialPortInfo info;
    info.path = node;
    if (UdevDevice* usb = dev->ancestor("usb", "usb_device")) {
      const auto vid = hex_u16(usb->sysattr("idVendor"));
      const auto pid = hex_u16(usb->sysattr("idProduct"));
      // Both identifiers must parse before the port counts as USB. Otherwise it is still listed,
      // but usb_candidates passes over it.
      if (vid && pid) {
        info.usb = true;
        info.vendor_id = *vid;
        info.product_id = *pid;
        if (const char* sn = usb->sysattr("serial")) info.serial_number = sn;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::vector<SerialPortInfo>> enumerate_serial_ports() {
  const std::unique_ptr<Udev> udev = open_system_udev();
  if (!udev) return std::nullopt;
  return enumerate_serial_ports(*udev);
}

void set_port_enumerator(PortEnumerator enumerator) {
  std::lock_guard lock(g_enum_mutex);
  enumerator_slot() = std::move(enumerator);
}

// Picks the ports with the expected USB vendor and product. Where a port is listed as both
// /dev/cu.X and /dev/tty.X, as on macOS, only the cu one is kept, so that one device is not probed
// twice.
std::vector<DiscoveredDevice> usb_candidates(const std::vector<SerialPortInfo>& ports) {
  constexpr std::string_view kCu = "/dev/cu.";
  constexpr std::string_view kTty = "/dev/tty.";
  std::vector<std::string> cu_names;
  for (const auto& p : ports) {
    if (p.path.starts_with(kCu)) cu_names.push_back(p.path.substr(kCu.size()));
  }
  std::vector<DiscoveredDevice> out;
  for (const auto& p : ports) {
    if (!cu_names.empty() && p.path.starts_with(kTty) &&
        std::find(cu_names.begin(), cu_names.end(), p.path.substr(kTty.size())) != cu_names.end()) {
      continue;
    }
    if (p.usb && p.vendor_id == kUsbVendorId && p.product_id == kUsbProductId) {
      out.push_back(DiscoveredDevice::usb(p.path, p.serial_number));
    }
  }
  return out;
}

std::optional<std::vector<SerialPortInfo>> list_serial_ports() {
  PortEnumerator e;
  {
    // The enumerator is copied under the lock and called after its release, so a slow one does not
    // block set_port_enumerator.
    std::lock_guard lock(g_enum_mutex);
    e = enumerator_slot();
  }
  return e ? e() : enumerate_serial_ports();
}

std::vector<DiscoveredDevice> scan_usb() {
  auto ports = list_serial_ports();
  if (!ports) return {};
  return probe_usb_ports(usb_candidates(*ports));
}

// Keeps only the candidates that answer the probe. Ports are tried in turn, and each is closed at
// the end of its pass.
std::vector<DiscoveredDevice> probe_usb_ports(std::vector<DiscoveredDevice> candidates) {
  std::vector<DiscoveredDevice> found;
  const auto probe = build_discover_probe(0);
  if (!probe) return found;
  for (auto& c : candidates) {
    auto port = SerialPort::open(c.address);
    if (!port) continue;
    if (!port->write_all(*probe, std::chrono::milliseconds(500))) continue;
    auto reply = await_reply(*port);
    if (!reply) {
      KIVO_DEBUG(log_target::kDiscovery, "USB scan: no DISCOVER response on {}, device will be ignored", c.address);
      continue;
    }
    // The device's own answer replaces the serial number from the USB descriptor, so that merging
    // with the other scans compares like with like.
    c.serial_number = reply->serial_number;
    c.model = model_code_from(reply->model);
    KIVO_DEBUG(log_target::kDiscovery, "USB scan: discovered device SN '{}' on {}", reply->serial_number, c.address);
    found.push_back(std::move(c));
  }
  return found;
}

}  // namespace kivo_client::discovery
