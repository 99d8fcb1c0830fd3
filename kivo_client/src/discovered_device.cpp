/*
 * Builds discovered-device records, with one factory for each way of finding a device, and encodes
 * the DISCOVER probe for a given reply port. The factories set the model to unknown; a scan that
 * learns it from a reply fills it in afterwards.
 */
#include "kivo_client/discovered_device.hpp"

#include <array>

#include "kivo_client/frames.hpp"

namespace kivo_client {

DiscoveredDevice DiscoveredDevice::usb(std::string port_path, std::optional<std::string> usb_serial_number) {
  return {std::move(port_path), std::move(usb_serial_number), std::nullopt, TransportKind::Usb, model_code::kUnknown};
}

DiscoveredDevice DiscoveredDevice::udp(std::string address, std::string local_ip) {
  return {std::move(address), std::nullopt, std::move(local_ip), TransportKind::Udp, model_code::kUnknown};
}

DiscoveredDevice DiscoveredDevice::zenoh_by_udp(std::string address, std::string serial_number, std::string local_ip) {
  return {std::move(address), std::move(serial_number), std::move(local_ip), TransportKind::Zenoh,
          model_code::kUnknown};
}

DiscoveredDevice DiscoveredDevice::zenoh_by_liveliness(const std::string& serial_segment) {
  return {"zenoh://" + serial_segment, serial_segment, std::nullopt, TransportKind::Zenoh, model_code::kUnknown};
}

std::optional<std::vector<std::uint8_t>> build_discover_probe(std::uint16_t reply_port) {
  auto frame = build_discover_frame(0, reply_port);
  if (!frame) return std::nullopt;
  std::array<std::uint8_t, kivo_core::proto::kMaxFrameLen> buf{};
  auto n = frame->encode(buf);
  if (!n) return std::nullopt;
  // Only the first *n bytes of the buffer hold the frame; the rest is cut off.
  return std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

}  // namespace kivo_client
