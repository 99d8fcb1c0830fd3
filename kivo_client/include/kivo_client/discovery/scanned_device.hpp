// One entry of the client manager's scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kivo_client/discovered_device.hpp"

namespace kivo_client {

struct ScannedDevice {
  std::string serial_number;  // empty when unknown
  std::string name;           // filled later by the SDK manager
  std::string address;
  std::optional<std::string> port;  // the address, for Usb (and unknown kinds)
  std::optional<std::string> ip;    // the address, for Udp and Zenoh
  std::optional<std::string> local_ip;
  std::uint8_t model = model_code::kUnknown;
  TransportKind transport = TransportKind::Usb;

  static ScannedDevice from(const DiscoveredDevice& d);
  bool operator==(const ScannedDevice&) const = default;
};

}  // namespace kivo_client
