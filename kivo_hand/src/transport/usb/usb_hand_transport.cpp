/*
 * Finds USB devices by vendor, product and optional serial number, and moves bytes through the
 * hand's OUT and IN endpoints over a UsbBackend. Listing, opening and the presence probe share the
 * same filter. Reads keep at most one pending IN transfer between calls, guarded by in_mutex_,
 * while each write uses a transfer of its own without that lock. Failed transfers go through
 * classify_failure, which may list the devices again to tell an unplugged device from other
 * trouble.
 */
#include "kivo_hand/transport/usb/usb_hand_transport.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "kivo_hand/frame/hand_frame.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_hand {

kivo::Result<std::vector<UsbDeviceRecord>, HandTransportError> list_usb_devices(UsbBackend& usb) { return usb.list(); }

kivo::Result<std::vector<UsbDeviceRecord>, HandTransportError> find_usb_devices(
    UsbBackend& usb, std::uint16_t vid, std::uint16_t pid, std::optional<std::string_view> serial) {
  auto all = list_usb_devices(usb);
  if (!all) return kivo::err(std::move(all).error());
  std::vector<UsbDeviceRecord> out;
  for (auto& d : *all) {
    if (d.vid != vid || d.pid != pid) continue;
    // A device listed without a serial number cannot satisfy a request for one; with no serial
    // requested it is kept.
    if (serial && (d.serial.empty() || d.serial != *serial)) continue;
    out.push_back(std::move(d));
  }
  return out;
}

kivo::Result<std::vector<UsbDeviceRecord>, HandTransportError> list_usb_serials(UsbBackend& usb, std::uint16_t vid,
                                                                                std::uint16_t pid) {
  return find_usb_devices(usb, vid, pid, std::nullopt);
}

kivo::Result<std::vector<UsbDeviceRecord>, HandError> list_hand_serials(UsbBackend& usb) {
  auto hands = list_usb_serials(usb, HandError::kVendorId, HandError::kProductId);
  if (!hands) return kivo::err(HandError(HandError::UsbIo{hands.error().to_string()}));
  return std::move(*hands);
}

UsbHandTransport::UsbHandTransport(std::shared_ptr<UsbBackend> usb, std::unique_ptr<UsbDevice> device,
                                   std::string serial, std::uint16_t vid, std::uint16_t pid)
    : usb_(std::move(usb)), device_(std::move(device)), serial_(std::move(serial)), vid_(vid), pid_(pid) {}

UsbHandTransport::~UsbHandTransport() {
  // This runs before the members are destroyed, so a pending read is cancelled while device_ still
  // exists.
  std::lock_guard lock(in_mutex_);
  if (in_flight_) in_flight_->cancel();
}

kivo::Result<std::shared_ptr<UsbHandTransport>, HandTransportError> UsbHandTransport::open(
    std::shared_ptr<UsbBackend> usb, std::uint16_t vid, std::uint16_t pid, std::optional<std::string_view> serial) {
  auto matches = find_usb_devices(*usb, vid, pid, serial);
  if (!matches) return kivo::err(std::move(matches).error());
  if (matches->empty()) return kivo::err(HandTransportError(HandTransportError::NotFound{}));
  // Rather than pick one of several matches, opening fails and asks for a serial number.
  if (matches->size() > 1) {
    return kivo::err(HandTransportError(HandTransportError::Io{
        fmt::format("{} devices match vid={:04x} pid={:04x}; specify a serial number", matches->size(), vid, pid)}));
  }
  const UsbDeviceRecord& record = matches->front();
  auto device = usb->open(record, kHandUsbInterface);
  if (!device) return kivo::err(std::move(device).error());
  // The transport keeps the backend because probe_present needs it for later listings.
  return std::shared_ptr<UsbHandTransport>(
      new UsbHandTransport(std::move(usb), std::move(*device), record.serial, vid, pid));
}

kivo::Result<kivo::Unit, HandTransportError> UsbHandTransport::write(std::span<const std::uint8_t> bytes,
                                                                     std::chrono::milliseconds timeout) {
  auto transfer = device_->submit_out(kHandEndpointOut, bytes);
  if (!transfer->wait_until(std::chrono::steady_clock::now() + timeout)) {
    // Unlike a pending read, a late write is withdrawn, since the caller has been told Timeout and
    // may send again. Part of the bytes may already have gone out.
    transfer->cancel();
    return kivo::err(HandTransportError(HandTransportError::Timeout{}));
  }
  if (transfer->failed()) return kivo::err(classify_failure(transfer->failure_kind(), transfer->failure_text()));
  return kivo::Unit{};
}

kivo::Result<std::size_t, HandTransportError> UsbHandTransport::read(std::span<std::uint8_t> buffer,
                                                                     std::chrono::milliseconds timeout) {
  std::lock_guard lock(in_mutex_);
  // Takes over the transfer left by a read that timed out, so data that arrived between the calls
  // is not lost. Every outcome but another timeout leaves in_flight_ empty, and the next read
  // submits anew.
  std::unique_ptr<UsbTransfer> transfer = std::move(in_flight_);
  if (!transfer) transfer = device_->submit_in(kHandEndpointIn, HandFrame::kMaxSize);
  if (!transfer->wait_until(std::chrono::steady_clock::now() + timeout)) {
    // Still submitted: the next read goes on waiting for it.
    in_flight_ = std::move(transfer);
    return kivo::err(HandTransportError(HandTransportError::Timeout{}));
  }
  if (transfer->failed()) return kivo::err(classify_failure(transfer->failure_kind(), transfer->failure_text()));
  const auto received = transfer->received();
  // With 64 bytes received and room for 16, 16 are copied and the rest goes with the transfer.
  // Callers need to offer HandFrame::kMaxSize bytes to be sure of whole frames.
  const std::size_t n = std::min(buffer.size(), received.size());
  std::memcpy(buffer.data(), received.data(), n);
  return n;
}

bool UsbHandTransport::probe_present() {
  // A listing without the device settles absence at once, but presence takes kProbeAttempts
  // listings, as a device just unplugged may still be listed for a moment. Three attempts would
  // mean two sleeps.
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kProbeInterval);
    const auto listed = find_usb_devices(*usb_, vid_, pid_, serial_);
    // A failed listing proves nothing about the device, so it is not taken for an unplug.
    if (!listed) return true;
    if (listed->empty()) return false;
  }
  return true;
}

HandTransportError UsbHandTransport::classify_failure(UsbFailureKind kind, const std::string& text) {
  bool present = true;
  // Without a serial number the probe could mistake another device of the same model for this one,
  // so the device is assumed present. The probe can sleep between attempts, and a failing read
  // holds in_mutex_ all that time.
  if (!serial_.empty()) {
    present = probe_present();
    KIVO_INFO(log_target::kTransportUsb, "usb presence probe sn={}: {}", serial_,
              present ? "still present after transfer failure" : "absent (unplugged)");
  }
  switch (kind) {
    case UsbFailureKind::Disconnected: return HandTransportError::Disconnected{};
    case UsbFailureKind::Cancelled:
    case UsbFailureKind::Other:
      // The probe decides just for these two unclear kinds; a stall or a fault stays Io even when
      // the device is absent.
      if (!present) return HandTransportError::Disconnected{};
      return HandTransportError::Io{text};
    case UsbFailureKind::Stall:
    case UsbFailureKind::Fault: return HandTransportError::Io{text};
  }
  // Reached just for a value outside the listed kinds.
  return HandTransportError::Io{text};
}

}  // namespace kivo_hand
