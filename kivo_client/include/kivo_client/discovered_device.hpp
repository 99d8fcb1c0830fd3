// One device that can be connected: how it was found, where it is, its serial
// number and model code; and the DISCOVER probe that discovery writes to a
// serial port or broadcasts over UDP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_client/device_class.hpp"

namespace kivo_client {

enum class TransportKind : std::uint8_t {
  Usb = 0,
  Udp = 1,
  Zenoh = 2,
  NativeHand = 3,  // the in-process first-generation hand; never found by a scan
};

// Device model codes as DISCOVER responses report them: the device classes
// up to the first-generation hand.
namespace model_code {
inline constexpr DeviceClass kUnknown = device_class::kDefault;
using device_class::kGlove;
using device_class::kHandGen1;
using device_class::kHandGen2;
}  // namespace model_code

// The model code kept for a reported model id: values above 3 become 0.
constexpr std::uint8_t model_code_from(std::uint16_t reported) noexcept {
  return reported > model_code::kHandGen1 ? model_code::kUnknown : static_cast<std::uint8_t>(reported);
}

struct DiscoveredDevice {
  // USB: the port path. UDP: "a.b.c.d:port". Zenoh: "zenoh://{serial}" when
  // found by liveliness, the device's "a.b.c.d:port" when found by UDP.
  std::string address;
  std::optional<std::string> serial_number;
  // UDP and Zenoh found by UDP: the local interface address that heard it.
  std::optional<std::string> local_ip;
  TransportKind kind = TransportKind::Usb;
  std::uint8_t model = model_code::kUnknown;

  // Every constructor leaves `model` 0.
  static DiscoveredDevice usb(std::string port_path, std::optional<std::string> usb_serial_number);
  // The serial number is set by the caller afterwards.
  static DiscoveredDevice udp(std::string address, std::string local_ip);
  static DiscoveredDevice zenoh_by_udp(std::string address, std::string serial_number, std::string local_ip);
  static DiscoveredDevice zenoh_by_liveliness(const std::string& serial_segment);

  bool operator==(const DiscoveredDevice&) const = default;
};

// The bytes of one DISCOVER frame (seq 0) carrying `reply_port`; none when it
// cannot be encoded.
std::optional<std::vector<std::uint8_t>> build_discover_probe(std::uint16_t reply_port);

}  // namespace kivo_client
