// One device found by a scan, as the manager returns and keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kivo_client/discovery/discovered_device.hpp"

namespace kivo_sdk::manager {

using kivo_client::TransportKind;

struct ScanRecord {
  std::string address;  // native USB hands: kUsbHandPrefix + serial number
  std::optional<std::string> serial_number;
  std::optional<std::string> local_address;
  std::optional<std::string> usb_location;  // native hands: "usb:bus=001 addr=012"
  TransportKind transport = TransportKind::Usb;
  std::uint8_t model = kivo_client::model_code::kUnknown;
  bool operator==(const ScanRecord&) const = default;

  // The client's form, for its connect of a discovered device.
  kivo_client::DiscoveredDevice to_discovered() const;
  static ScanRecord from(const kivo_client::DiscoveredDevice& d);
};

// The summary label of a record's transport: a Zenoh record reached at an IP
// address counts as "Udp".
std::string_view scan_label(const ScanRecord& record);

}  // namespace kivo_sdk::manager
