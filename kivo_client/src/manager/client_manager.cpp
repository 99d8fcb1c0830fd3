/*
 * Keeps the registry of connected devices by alias and reports their arrival and departure as
 * broadcast events. The connect paths build a ClientDevice, give it its capabilities, enter it in
 * the registry and only then announce it. Removal takes the entry out under the exclusive lock and
 * closes the link after the lock is released. One lock guards the devices, their serial numbers
 * and the event sender, and send_event takes it itself, so it must not be called while the lock is
 * held.
 */
#include "kivo_client/manager/client_manager.hpp"

#include <mutex>

#include "kivo_client/backend/zenoh/backend.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/manager/negotiate.hpp"
#include "kivo_client/zenoh/connect.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client {
namespace {

// The first receiver goes at once: events sent while nobody listens are lost.
kivo::rt::broadcast::Sender<DeviceEvent> event_sender() {
  return kivo::rt::broadcast::channel<DeviceEvent>(ClientManager::kEventCapacity).first;
}
}  // namespace

ClientManager::ClientManager() : registry_{{}, {}, event_sender()} {}

ClientManager& ClientManager::global() {
  // Created on first use and never deleted, so it stays valid while other static objects are
  // destroyed at exit. Initialisation of a function-local static is thread-safe.
  static ClientManager* manager = new ClientManager();
  return *manager;
}

kivo::rt::broadcast::Receiver<DeviceEvent> ClientManager::subscribe_events() const {
  std::shared_lock lock(lock_);
  return registry_.events.subscribe();
}

std::vector<std::pair<std::string, SharedDevice>> ClientManager::devices() const {
  std::shared_lock lock(lock_);
  std::vector<std::pair<std::string, SharedDevice>> out;
  for (const auto& [alias, dev] : registry_.devices) {
    // A device whose link has dropped stays registered until it is removed or its alias is taken
    // again, so it is filtered out here.
    if (dev->is_connected()) out.emplace_back(alias, dev);
  }
  return out;
}

kivo::Result<kivo::Unit, ClientError> ClientManager::register_alias(const std::string& alias,
                                                                    const std::string& serial_number,
                                                                    SharedDevice device) {
  std::unique_lock lock(lock_);
  auto it = registry_.devices.find(alias);
  if (it != registry_.devices.end()) {
    // An alias is refused only while its device is connected. Otherwise the new device takes the
    // place of the old one, and no event is sent for the one replaced.
    if (it->second->is_connected()) {
      return kivo::err(
          ClientError(client_error::Protocol{fmt::format("Alias '{}' already in use by a connected device", alias)}));
    }
    KIVO_INFO(log_target::kManager, "Replacing disconnected device '{}' (old sn: {}) with new connection (sn: {})",
              alias, it->second->serial_number(), serial_number);
    it->second = std::move(device);
  } else {
    registry_.devices.emplace(alias, std::move(device));
  }
  // Assignment rather than emplace, because a replaced device leaves its old serial number under
  // this alias.
  registry_.serials[alias] = serial_number;
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, ClientError> ClientManager::register_device(const std::string& alias, SharedDevice device) {
  // Read before the call, since the device is moved in the same argument list.
  const std::string sn = device->serial_number();
  return register_alias(alias, sn, std::move(device));
}

void ClientManager::send_event(DeviceEvent event) const {
  std::shared_lock lock(lock_);
  (void)registry_.events.send(std::move(event));
}

kivo::Result<SharedDevice, ClientError> ClientManager::register_native(const std::string& alias,
                                                                       std::string serial_number,
                                                                       device::ProtocolConnection connection,
                                                                       DiscoveredDevice discovered) {
  // Copies the sender under the lock. The notifier below captures this copy instead of the
  // manager, so it can report a lost link without taking the registry lock.
  auto events = [&] {
    std::shared_lock lock(lock_);
    return registry_.events;
  }();
  connection.set_disconnect_notifier(std::make_shared<const std::function<void(DisconnectReason)>>(
      [alias, serial_number, events](DisconnectReason reason) {
        (void)events.send(DeviceEvent{DeviceEvent::Disconnected{reason, alias, serial_number}});
      }));
  // The kind is needed for the event at the end, after discovered has been moved into the
  // identity.
  const TransportKind kind = discovered.kind;
  DeviceIdentity id;
  id.name = alias;
  id.serial_number = serial_number;
  id.discovered = std::move(discovered);
  id.device_info = connection.device_info();
  auto device = ClientDevice::create(DeviceBackend::native(std::move(connection)), std::move(id));
  // Negotiation comes before registration, so no one can find the device by alias without its
  // capabilities. If either step fails, the error is returned and the local reference to the
  // device is dropped.
  KIVO_TRY(capability::negotiate_capabilities(device));
  KIVO_TRY(register_alias(alias, serial_number, device));
  // The connection is marked only once the alias is really taken. The Connected event follows
  // last, so a listener that reacts to it finds the device already in the registry.
  device->backend().native()->write()->mark_registered();
  send_event(DeviceEvent{DeviceEvent::Connected{kind, alias, serial_number}});
  return device;
}

kivo::Result<SharedDevice, ClientError> ClientManager::connect(const std::string& alias, const std::string& name,
                                                               const DiscoveredDevice& device,
                                                               std::optional<ConnectOptions> options,
                                                               std::optional<std::string> endpoint_hint,
                                                               AttachMode mode, bool accept_client_attach) {
  // The Zenoh path does not use options; the other path does not use endpoint_hint, mode or
  // accept_client_attach.
  if (device.kind == TransportKind::Zenoh) {
    return connect_zenoh(alias, name, device.address, mode, std::move(endpoint_hint), accept_client_attach);
  }
  auto connection = KIVO_TRY(device::ProtocolConnection::open(device, std::move(options)));
  auto info = connection.device_info();
  // Without device info the given name stands in for the serial number.
  std::string sn = info ? info->serial_number : name;
  return register_native(alias, std::move(sn), std::move(connection), device);
}

kivo::Result<SharedDevice, ClientError> ClientManager::connect_zenoh(const std::string& alias, const std::string& name,
                                                                     std::optional<std::string> locator,
                                                                     AttachMode mode,
                                                                     std::optional<std::string> endpoint_hint,
                                                                     bool accept_client_attach) {
  // The string_view points into the local locator, which lives until this call has returned.
  auto outcome = KIVO_TRY(connect_zenoh_device(name, locator ? std::optional<std::string_view>(*locator) : std::nullopt,
                                               mode, std::move(endpoint_hint), accept_client_attach));
  const std::string key = outcome.key;

  KIVO_INFO(log_target::kManager, "Device connect: {}", outcome.client_attach ? "client-attach role" : "router role");
  KIVO_INFO(log_target::kManager, "capability negotiation: {} resources, device_id=0x{:02X}",
            outcome.capability.resources.size(), outcome.summary.device_id);
  if (outcome.summary.uptime_s) KIVO_INFO(log_target::kManager, "Device uptime: {}s", *outcome.summary.uptime_s);

  // The outcome holds the only reference to the connect's runtime: the
  // back-end takes it over and keeps it for the device's life.
  const auto role = outcome.client_attach ? ZenohBackend::Role::ClientAttach : ZenohBackend::Role::Router;
  auto backend = ZenohBackend::create(ZenohProxy::make(outcome.session, key), std::move(*outcome.runtime), role);
  outcome.runtime.reset();

  // A device that reports no serial number is registered under the requested name, so the
  // identity, the registry and the event agree on one value.
  const std::string serial_number = outcome.summary.serial_number.empty() ? name : outcome.summary.serial_number;
  DeviceIdentity id;
  id.name = alias;
  id.serial_number = serial_number;
  id.discovered = DiscoveredDevice::zenoh_by_liveliness(key);
  id.discovered.serial_number = serial_number;
  device::DeviceInfo info;
  info.serial_number = serial_number;
  info.firmware_version = outcome.summary.firmware_version;
  info.model = outcome.summary.device_id;
  info.protocol = "kivo-proto";
  id.device_info = std::move(info);
  id.client_attach = outcome.client_attach;
  auto device = ClientDevice::create(DeviceBackend::zenoh(std::move(backend)), std::move(id));
  // Must precede the two prefetches: they look up their paths in this map and store their results
  // in it. A failed prefetch is only logged and does not stop the connect.
  device->replace_capabilities(std::move(outcome.capability));

  device->prefetch_rate_capabilities();
  device->prefetch_hardware_info();

  // A refused registration releases the device, which closes its back-end.
  KIVO_TRY(register_alias(alias, serial_number, device));
  send_event(DeviceEvent{DeviceEvent::Connected{TransportKind::Zenoh, alias, serial_number}});
  return device;
}

kivo::Result<SharedDevice, ClientError> ClientManager::connect_udp(const std::string& alias, const std::string& address,
                                                                   std::optional<ConnectOptions> options) {
  auto connection = KIVO_TRY(device::ProtocolConnection::connect_udp_addr(address, options.value_or(ConnectOptions{})));
  auto info = connection.device_info();
  // Here the address stands in when there is no device info, as no name was given.
  std::string sn = info ? info->serial_number : address;
  DiscoveredDevice discovered = DiscoveredDevice::udp(address, "");
  discovered.local_ip.reset();
  discovered.serial_number = sn;
  return register_native(alias, std::move(sn), std::move(connection), std::move(discovered));
}

// Takes no lock itself: the caller must hold lock_ exclusively, as its three callers do. Device
// and serial number are moved out into Removed, which keeps the device alive until the caller has
// closed it.
std::optional<ClientManager::Removed> ClientManager::remove(const std::string& alias) {
  auto it = registry_.devices.find(alias);
  if (it == registry_.devices.end()) return std::nullopt;
  Removed removed;
  removed.device = std::move(it->second);
  registry_.devices.erase(it);
  if (auto s = registry_.serials.find(alias); s != registry_.serials.end()) {
    removed.serial_number = std::move(s->second);
    registry_.serials.erase(s);
  }
  if (auto* native = removed.device->backend().native()) {
    // Taken while lock_ is held, so the order is registry lock first, then the native connection's
    // lock. Taking them the other way round elsewhere could deadlock.
    removed.client = native->write()->prepare_disconnect();
  }
  return removed;
}

void ClientManager::record_end(const Removed& removed, DisconnectReason reason) {
  // Streams of the device report this reason once they end (unless the link
  // had already ended for a reason of its own).
  if (auto end = removed.device->link_end()) end->record(reason);
}

kivo::Result<kivo::Unit, ClientError> ClientManager::close_removed(Removed removed) {
  // Called after lock_ is released, as closing may take time. If a client was handed over by
  // prepare_disconnect, it is what gets closed; otherwise the back-end is closed directly.
  if (removed.client) return device::ProtocolConnection::disconnect(std::move(*removed.client));
  // The driver is released and the streams of a Zenoh device end here,
  // although they still hold the device.
  return removed.device->backend().close();
}

kivo::Result<kivo::Unit, ClientError> ClientManager::disconnect(const std::string& alias, DisconnectReason reason) {
  std::optional<Removed> removed;
  {
    std::unique_lock lock(lock_);
    removed = remove(alias);
    if (removed) {
      // The reason is recorded before the link is closed, so that it is in place when the streams
      // end. Sending the event under the same lock puts it ahead of the Connected event of any
      // device that takes the alias next.
      record_end(*removed, reason);
      (void)registry_.events.send(DeviceEvent{DeviceEvent::Disconnected{reason, alias, removed->serial_number}});
    }
  }
  // An unknown alias counts as success, so disconnecting twice does no harm.
  if (!removed) return kivo::Unit{};
  return close_removed(std::move(*removed));
}

kivo::Result<bool, ClientError> ClientManager::disconnect_if_same(const std::string& alias, const SharedDevice& device,
                                                                  DisconnectReason reason) {
  std::optional<Removed> removed;
  {
    std::unique_lock lock(lock_);
    auto it = registry_.devices.find(alias);
    // Compares the object, not just the alias: a caller still holding an old device must not end a
    // newer connection made under the same name. In that case nothing changes and the result is
    // false.
    if (it == registry_.devices.end() || it->second.get() != device.get()) return false;
    removed = remove(alias);
    record_end(*removed, reason);
    (void)registry_.events.send(DeviceEvent{DeviceEvent::Disconnected{reason, alias, removed->serial_number}});
  }
  // If closing fails the error is returned, although the alias is already free and the event has
  // been sent.
  KIVO_TRY(close_removed(std::move(*removed)));
  return true;
}

kivo::Result<std::optional<std::string>, ClientError> ClientManager::remove_disconnected_device(
    const std::string& alias, const SharedDevice& device) {
  std::optional<Removed> removed;
  {
    std::unique_lock lock(lock_);
    auto it = registry_.devices.find(alias);
    // An empty optional means the alias is gone or now belongs to another device.
    if (it == registry_.devices.end() || it->second.get() != device.get()) return std::optional<std::string>();
    // Unlike the disconnect methods, this records no reason and sends no event. The serial number
    // is returned instead, for the caller to use.
    removed = remove(alias);
  }
  std::string sn = removed->serial_number;
  KIVO_TRY(close_removed(std::move(*removed)));
  return std::optional<std::string>(std::move(sn));
}

std::vector<ScannedDevice> ClientManager::scan() {
  std::vector<ScannedDevice> out;
  for (const auto& d : discovery::scan()) out.push_back(ScannedDevice::from(d));
  for (auto& z : discovery::scan_zenoh_guarded()) {
    const std::string key = replace_dots_with_underscores(z.serial_number);
    bool known = false;
    // Serial numbers are compared in their underscore form, so "AB.1" and "AB_1" count as one
    // device and the entry found first stays. As out grows in this loop, Zenoh results are also
    // checked against each other. Entries with empty serial numbers match too, so at most one of
    // them is added here.
    for (const auto& s : out) known = known || replace_dots_with_underscores(s.serial_number) == key;
    if (!known) out.push_back(std::move(z));
  }
  return out;
}

}  // namespace kivo_client
