/*
 * Carries the manager's scan, connect and registry requests to the client library and turns the
 * answers into the manager's own types. Most calls go through client_, with role numbers turned
 * into attach modes on the way in and scan results turned into ScanRecords on the way out. The
 * discovery scan and the Zenoh lease go to free functions of the library instead, so neither
 * passes through client_.
 */
#include "kivo_sdk/manager/client_access.hpp"

#include "kivo_client/discovery/discovery.hpp"
#include "kivo_client/zenoh/session.hpp"

namespace kivo_sdk::manager {

namespace {

kivo_client::AttachMode attach_mode(std::uint8_t role) {
  switch (role) {
    case 1: return kivo_client::AttachMode::NoProbe;
    case 2: return kivo_client::AttachMode::AttachOnly;
    // Role 0 and any number without a case end up as Probe, so a new role that must not probe
    // needs its own case here.
    default: return kivo_client::AttachMode::Probe;
  }
}

ScanRecord record_of(const kivo_client::ScannedDevice& s) {
  ScanRecord r;
  r.address = s.address;
  // An empty serial stays unset rather than becoming an empty string, so a search that compares
  // serial numbers cannot match a device that reported none.
  if (!s.serial_number.empty()) r.serial_number = s.serial_number;
  r.local_address = s.local_ip;
  r.transport = s.transport;
  r.model = s.model;
  return r;
}

}  // namespace

ClientAccess::Result<std::vector<ScanRecord>> ClientManagerAccess::scan() {
  std::vector<ScanRecord> out;
  for (const auto& s : client_.scan()) out.push_back(record_of(s));
  return out;
}

std::vector<kivo_client::DiscoveredDevice> ClientManagerAccess::discovery_scan() {
  return kivo_client::discovery::scan();
}

ClientAccess::Result<SharedDevice> ClientManagerAccess::connect_discovered(
    const std::string& alias, const kivo_client::DiscoveredDevice& entry,
    const kivo_client::device::ConnectOptions& options, const std::optional<std::string>& option_text,
    std::uint8_t role, bool share) {
  // The serial number names the device when discovery found one; otherwise its address takes that
  // place.
  const std::string name = entry.serial_number.value_or(entry.address);
  return client_.connect(alias, name, entry, options, option_text, attach_mode(role), share);
}

ClientAccess::Result<SharedDevice> ClientManagerAccess::connect_address(
    const std::string& alias, const std::string& address, const kivo_client::device::ConnectOptions& options) {
  return client_.connect_address(alias, address, options);
}

ClientAccess::Result<SharedDevice> ClientManagerAccess::connect_zenoh_sn(const std::string& alias,
                                                                         const std::string& serial_number) {
  return client_.connect_zenoh_sn(alias, serial_number);
}

ClientAccess::Result<SharedDevice> ClientManagerAccess::connect_zenoh(
    const std::string& alias, const std::string& serial_number, const std::optional<std::string>& locator,
    std::uint8_t role, const std::optional<std::string>& option_text, bool share) {
  return client_.connect_zenoh(alias, serial_number, locator, attach_mode(role), option_text, share);
}

void ClientManagerAccess::set_zenoh_lease_ms(std::uint64_t ms) { kivo_client::set_zenoh_lease_ms(ms); }

ClientAccess::Result<kivo::Unit> ClientManagerAccess::register_alias(const std::string& alias,
                                                                     const std::string& serial_number,
                                                                     SharedDevice device) {
  return client_.register_alias(alias, serial_number, std::move(device));
}

std::vector<std::pair<std::string, SharedDevice>> ClientManagerAccess::devices() { return client_.devices(); }

ClientAccess::Result<bool> ClientManagerAccess::disconnect(const std::string& alias, DisconnectReason reason) {
  // An error leaves the function here, so the true below says only that the client call reported
  // no error.
  KIVO_TRY(client_.disconnect(alias, reason));
  return true;
}

ClientAccess::Result<bool> ClientManagerAccess::disconnect_if_same(const std::string& alias, const SharedDevice& device,
                                                                   DisconnectReason reason) {
  // The client's own bool is passed on, so unlike disconnect this can yield false without an
  // error.
  return client_.disconnect_if_same(alias, device, reason);
}

ClientAccess::Result<bool> ClientManagerAccess::remove_disconnected_device(const std::string& alias,
                                                                           const SharedDevice& device) {
  auto removed = KIVO_TRY(client_.remove_disconnected_device(alias, device));
  // Only whether something was removed is reported; the removed value itself is let go when this
  // function returns.
  return removed.has_value();
}

kivo::rt::broadcast::Receiver<DeviceEvent> ClientManagerAccess::subscribe_events() {
  return client_.subscribe_events();
}

}  // namespace kivo_sdk::manager
