/*
 * Converts between the manager's scan records and the client's discovered devices, and names a
 * record's transport for the log summary. The USB location has no counterpart in the client's
 * type, so a round trip loses it.
 */
#include "kivo_sdk/manager/scan_record.hpp"

namespace kivo_sdk::manager {

kivo_client::DiscoveredDevice ScanRecord::to_discovered() const {
  kivo_client::DiscoveredDevice d;
  d.address = address;
  d.serial_number = serial_number;
  d.local_ip = local_address;
  d.kind = transport;
  d.model = model;
  return d;
}

ScanRecord ScanRecord::from(const kivo_client::DiscoveredDevice& d) {
  ScanRecord r;
  r.address = d.address;
  r.serial_number = d.serial_number;
  r.local_address = d.local_ip;
  r.transport = d.kind;
  r.model = d.model;
  return r;
}

std::string_view scan_label(const ScanRecord& record) {
  switch (record.transport) {
    case TransportKind::Usb: return "Usb";
    case TransportKind::Udp: return "Udp";
    case TransportKind::Zenoh: return record.address.starts_with("zenoh://") ? "Zenoh" : "Udp";
    case TransportKind::NativeHand: return "NativeHand";
  }
  return "Usb";
}

}  // namespace kivo_sdk::manager
