// Device discovery: DISCOVER probes on USB serial ports, DISCOVER broadcasts
// from every local IPv4 interface and (through a guarded worker thread) the
// Zenoh liveliness scan, merged into one entry per device. Scans never fail:
// every failure is logged and yields fewer results. Log target
// "kivo_client::discovery".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_client/discovered_device.hpp"
#include "kivo_client/discovery/scanned_device.hpp"
#include "kivo_client/discovery/zenoh_scan.hpp"

namespace kivo_client {

// The content of a DISCOVER response.
struct DiscoverReply {
  std::string serial_number;
  std::optional<std::string> address;  // "a.b.c.d:port"; none when the port is 0
  std::uint16_t model = 0;
  std::uint8_t fw_major = 0;
  std::uint8_t fw_minor = 0;
  std::uint8_t fw_patch = 0;
  bool operator==(const DiscoverReply&) const = default;
};

struct NetworkInterface {
  std::string name;
  std::string ip;
  bool operator==(const NetworkInterface&) const = default;
};

// One frame's bytes as a DISCOVER response with status 0; none otherwise.
std::optional<DiscoverReply> parse_discover_response(std::span<const std::uint8_t> frame);

// Both texts split on '.' into four parts and the first three are equal.
bool same_subnet(const std::string& a, const std::string& b);

namespace discovery {

// ---- serial ports ---------------------------------------------------------------

struct SerialPortInfo {
  std::string path;
  bool usb = false;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;  // the USB serial-number string
  bool operator==(const SerialPortInfo&) const = default;
};

inline constexpr std::uint16_t kUsbVendorId = 0x0483;
inline constexpr std::uint16_t kUsbProductId = 0x5700;

// Lists the serial ports; none when the listing fails.
using PortEnumerator = std::function<std::optional<std::vector<SerialPortInfo>>()>;

class Udev;
// The serial ports `udev` lists in the tty subsystem: each device with a
// node and a parent, a USB one (its "usb_device" ancestor's idVendor and
// idProduct read as hex) with its ids and "serial"; a port whose ids are
// missing or unreadable is listed as not USB. None when the scan fails.
std::optional<std::vector<SerialPortInfo>> enumerate_serial_ports(Udev& udev);
// The system's serial ports (through libudev); none when udev cannot be
// reached or its scan fails.
std::optional<std::vector<SerialPortInfo>> enumerate_serial_ports();
// Replaces the enumeration used by scan_usb and list_serial_ports; an empty
// function restores the system's. For tests.
void set_port_enumerator(PortEnumerator enumerator);
// The serial ports from the enumeration set by set_port_enumerator, else the
// system's; none when the listing fails.
std::optional<std::vector<SerialPortInfo>> list_serial_ports();

// The twin filter and the vendor/product filter: the USB candidates among
// `ports`, in order.
std::vector<DiscoveredDevice> usb_candidates(const std::vector<SerialPortInfo>& ports);

std::vector<DiscoveredDevice> scan_usb();
std::vector<DiscoveredDevice> probe_usb_ports(std::vector<DiscoveredDevice> candidates);

// ---- UDP ------------------------------------------------------------------------

inline constexpr std::uint16_t kDiscoveryPort = 50000;
inline constexpr std::uint16_t kZenohPort = 7447;

std::vector<NetworkInterface> local_interfaces();

// The entry made from one broadcast reply heard on `local_ip`; `sender` is
// the reply's source address, used when the reply carries no address.
DiscoveredDevice classify_udp_reply(const DiscoverReply& reply, const std::string& sender, const std::string& local_ip);
// Folds one interface round into `list` (serial-number and same-subnet rules).
void fold_udp_round(std::vector<DiscoveredDevice>& list, std::vector<DiscoveredDevice> round);

std::vector<DiscoveredDevice> scan_udp();

// ---- the full scan (the Zenoh scans: zenoh_scan.hpp) -------------------------------

std::vector<DiscoveredDevice> merge_by_serial(std::vector<DiscoveredDevice> devices);

// USB and UDP in parallel, the guarded Zenoh scan, merged.
std::vector<DiscoveredDevice> scan();

}  // namespace discovery
}  // namespace kivo_client
