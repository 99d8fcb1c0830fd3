/*
 * Flattens a discovered device into a scanned one: the address is also copied to ip or port
 * depending on the transport, and a missing serial number becomes empty.
 */
#include "kivo_client/discovery/scanned_device.hpp"

namespace kivo_client {

ScannedDevice ScannedDevice::from(const DiscoveredDevice& d) {
  ScannedDevice s;
  s.serial_number = d.serial_number.value_or("");
  s.address = d.address;
  switch (d.kind) {
    case TransportKind::Udp:
    case TransportKind::Zenoh: s.ip = d.address; break;
    case TransportKind::NativeHand: break;
    default: s.port = d.address; break;
  }
  s.local_ip = d.local_ip;
  s.model = model_code_from(d.model);
  s.transport = d.kind;
  return s;
}

}  // namespace kivo_client
