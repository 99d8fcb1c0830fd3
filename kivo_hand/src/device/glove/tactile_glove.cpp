/*
 * Finds a tactile glove by its USB serial, opens the tty that belongs to it and talks to it
 * through a TactileLink. The glove and its link share the frame queue and the flag for a lost
 * connection. Queries take a copy of the link pointer and wait for the reply without the mutex.
 * mutex_ guards link_ and stream_started_, and a glove without a link answers queries with
 * SessionClosed.
 */
#include "kivo_hand/device/glove/tactile_glove.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kivo_core/text/utf8.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_hand/transport/serial/serial_nodes.hpp"
#include "kivo_hand/transport/serial/tty_serial_transport.hpp"
#include "kivo_hand/transport/usb/usb_hand_transport.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_hand {
namespace {

constexpr std::uint16_t kTactileVendorId = HandError::kVendorId;

// Reads four bytes, lowest first: 10 27 00 00 (hex) gives 10000. The caller must make sure that at
// + 3 lies inside the vector.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

HandError not_found(std::string_view sn) {
  return HandError::NotFound{kTactileVendorId, kTactileProductId, std::string(sn)};
}

kivo::Result<std::vector<UsbDeviceRecord>, HandError> list_gloves(UsbBackend& usb) {
  auto listed = list_usb_serials(usb, kTactileVendorId, kTactileProductId);
  if (!listed) return kivo::err(HandError(HandError::UsbIo{listed.error().to_string()}));
  return std::move(*listed);
}

}  // namespace

TactileGlove::TactileGlove(std::shared_ptr<TactileFrameQueue> queue, std::shared_ptr<std::atomic<bool>> lost,
                           std::shared_ptr<TactileLink> link)
    : queue_(std::move(queue)), connection_lost_(std::move(lost)), link_(std::move(link)) {}

TactileGlove::TactileGlove(TactileGlove&& o) noexcept
    : queue_(std::move(o.queue_)), connection_lost_(std::move(o.connection_lost_)) {
  // A mutex cannot be moved, so the new glove has its own, and this lock covers only link_ and
  // stream_started_. The queue and the flag were moved before it, so no other thread may be using
  // o.
  std::lock_guard lock(o.mutex_);
  link_ = std::move(o.link_);
  // Clearing the flag in o keeps its destructor from acting on a stream that now belongs to this
  // glove.
  stream_started_ = std::exchange(o.stream_started_, false);
}

TactileGlove::~TactileGlove() {
  tactile_stop_stream();
  std::shared_ptr<TactileLink> link;
  {
    std::lock_guard lock(mutex_);
    // The link is swapped out under the lock, but the reference is dropped at the end of the
    // function, after the unlock. A glove that was moved from or closed has none left to drop.
    link.swap(link_);
  }
}

kivo::Result<TactileGlove, HandError> TactileGlove::open(std::optional<std::string_view> sn) {
  return open(TactileBus{libusb_backend(), "/"}, sn);
}

// With a serial, the glove must match it exactly. Without one, exactly one glove must be attached:
// none gives NotFound, and several give an error that lists their serials, so the choice is never
// made silently.
kivo::Result<TactileGlove, HandError> TactileGlove::open(const TactileBus& bus, std::optional<std::string_view> sn) {
  auto gloves = list_gloves(*bus.usb);
  if (!gloves) return kivo::err(std::move(gloves.error()));
  const UsbDeviceRecord* glove = nullptr;
  if (sn) {
    const auto it = std::find_if(gloves->begin(), gloves->end(), [&](const auto& g) { return g.serial == *sn; });
    if (it == gloves->end()) return kivo::err(not_found(*sn));
    // Points into the list, which must stay unchanged until the last use of glove below.
    glove = &*it;
  } else {
    if (gloves->empty()) return kivo::err(not_found(""));
    if (gloves->size() > 1) {
      std::vector<std::string> sns;
      for (const auto& g : *gloves) sns.push_back(g.serial);
      return kivo::err(HandError(HandError::MultipleTactile{std::move(sns)}));
    }
    glove = &gloves->front();
  }
  // The USB listing gives no tty path, so the serial ports are scanned too and joined to the glove
  // by its serial number.
  auto ports = scan_serial_nodes(bus.sysfs_root);
  if (!ports) return kivo::err(HandError(HandError::UsbIo{ports.error()}));
  auto path = resolve_tty_path(*ports, glove->serial);
  if (!path) {
    return kivo::err(
        HandError(HandError::Internal{fmt::format("cannot resolve tty path for tactile glove sn {}", glove->serial)}));
  }
  auto port = open_tactile_serial(*path);
  if (!port) {
    // The glove was listed but its tty may be gone by now, and that counts as not found. The error
    // carries the serial the caller asked for, or an empty one.
    if (port.error().is<HandTransportError::NotFound>()) return kivo::err(not_found(sn.value_or("")));
    if (port.error().is<HandTransportError::Busy>()) return kivo::err(HandError(HandError::Busy{}));
    return kivo::err(HandError(HandError::UsbIo{port.error().to_string()}));
  }
  return open_on(std::move(*port));
}

kivo::Result<TactileGlove, HandError> TactileGlove::open_on(std::shared_ptr<HandTransport> transport,
                                                            const TactileLink::ThreadStarter& start_thread) {
  auto queue = std::make_shared<TactileFrameQueue>();
  auto lost = std::make_shared<std::atomic<bool>>(false);
  // The link gets copies of both pointers because the glove built below needs them as well.
  auto link = TactileLink::start(std::move(transport), queue, lost, start_thread);
  if (!link) return kivo::err(std::move(link.error()));
  return TactileGlove(std::move(queue), std::move(lost), std::shared_ptr<TactileLink>(std::move(*link)));
}

kivo::Result<std::shared_ptr<TactileLink>, HandError> TactileGlove::attached_glove() const {
  std::lock_guard lock(mutex_);
  if (!link_) return kivo::err(HandError(HandError::SessionClosed{}));
  // Returning a copy lets a query run without the mutex, and a tactile_close() in another thread
  // cannot destroy the link while the query still uses it.
  return link_;
}

kivo::Result<std::vector<std::uint8_t>, HandError> TactileGlove::query(std::uint16_t command, std::string_view name,
                                                                       std::size_t size) {
  auto link = attached_glove();
  if (!link) return kivo::err(std::move(link.error()));
  auto payload = (*link)->request(command, {}, kQueryTimeout);
  if (!payload) return payload;
  // The size must match exactly; the callers rely on this and index the payload without further
  // checks.
  if (payload->size() != size) {
    return kivo::err(
        HandError(HandError::Internal{fmt::format("{}: unexpected payload size {}", name, payload->size())}));
  }
  return payload;
}

kivo::Result<TactileGloveDeviceInfo, HandError> TactileGlove::get_device_info() {
  auto p = query(kTactileCmdDeviceInfo, "get_device_info", kDeviceInfoSize);
  if (!p) return kivo::err(std::move(p.error()));
  TactileGloveDeviceInfo info;
  // The first 24 bytes hold the serial, which ends at a zero byte or fills the field. Four bytes
  // each of hardware revision and firmware version follow, so kDeviceInfoSize must be at least 32.
  const auto text_end = std::find(p->begin(), p->begin() + 24, std::uint8_t{0});
  info.serial = kivo_core::text::utf8_lossy(
      std::span<const std::uint8_t>(p->data(), static_cast<std::size_t>(text_end - p->begin())));
  std::copy_n(p->begin() + 24, 4, info.hw_revision.begin());
  std::copy_n(p->begin() + 28, 4, info.fw_version.begin());
  return info;
}

kivo::Result<std::uint8_t, HandError> TactileGlove::get_handedness() {
  auto p = query(kTactileCmdHandedness, "get_handedness", 1);
  if (!p) return kivo::err(std::move(p.error()));
  return (*p)[0];
}

kivo::Result<TactileGloveDiagnostics, HandError> TactileGlove::get_diagnostics() {
  auto p = query(kTactileCmdDiagnostics, "get_diagnostics", kDiagnosticsSize);
  if (!p) return kivo::err(std::move(p.error()));
  TactileGloveDiagnostics d;
  d.uptime_ms = le32(*p, 0);
  d.frame_count = le32(*p, 4);
  d.crc_err_count = le32(*p, 8);
  d.dropout_count = le32(*p, 12);
  // This counter has only two bytes, so le32() does not fit: 02 01 (hex) gives 258. It ends at
  // byte 17, so kDiagnosticsSize must be at least 18.
  d.usb_reset_count = static_cast<std::uint32_t>((*p)[16] | ((*p)[17] << 8));
  return d;
}

kivo::Result<kivo::Unit, HandError> TactileGlove::tactile_start_stream() {
  std::lock_guard lock(mutex_);
  // A second start succeeds without telling the link again.
  if (stream_started_) return kivo::Unit{};
  if (!link_) return kivo::err(HandError(HandError::SessionClosed{}));
  link_->set_streaming(true);
  stream_started_ = true;
  return kivo::Unit{};
}

void TactileGlove::tactile_stop_stream() {
  std::lock_guard lock(mutex_);
  if (!stream_started_) return;
  // Does nothing unless a stream was started, so the destructor and tactile_close() can call it at
  // any time.
  if (link_) link_->set_streaming(false);
  stream_started_ = false;
}

void TactileGlove::tactile_close() {
  // Must come before the swap, since stopping needs link_, and before the lock, since it takes the
  // same mutex itself.
  tactile_stop_stream();
  std::shared_ptr<TactileLink> link;
  {
    std::lock_guard lock(mutex_);
    link.swap(link_);
  }
  // Closed explicitly, because a query in another thread may still hold a reference and dropping
  // ours would not end the link. A second tactile_close() finds no link and does nothing.
  if (link) link->close();
}

std::uint32_t TactileGlove::crc_failures() const {
  std::lock_guard lock(mutex_);
  // The count lives in the link, so it reads 0 once the glove is closed.
  return link_ ? link_->crc_failures() : 0;
}

kivo::Result<std::vector<TactileGloveRecord>, HandError> scan_tactile_gloves(const TactileBus& bus) {
  auto gloves = list_gloves(*bus.usb);
  if (!gloves) return kivo::err(std::move(gloves.error()));
  auto ports = scan_serial_nodes(bus.sysfs_root);
  // Unlike open(), a failed port scan does not end the listing. The gloves are still returned,
  // matched against an empty port list.
  if (!ports) {
    KIVO_WARN(log_target::kTactile, "serial node scan failed, tty paths unavailable: {}", ports.error());
    ports = std::vector<SerialPortInfo>{};
  }
  std::vector<TactileGloveRecord> out;
  for (auto& g : *gloves) {
    // The path must be looked up before g is moved into the record, because the lookup reads
    // g.serial.
    auto path = resolve_tty_path(*ports, g.serial);
    out.push_back({std::move(g), std::move(path)});
  }
  return out;
}

}  // namespace kivo_hand
