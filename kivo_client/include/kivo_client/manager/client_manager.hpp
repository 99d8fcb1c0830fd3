// The process's registry of connected devices: the one place where a device
// becomes connected (native link over USB serial or UDP, or a Zenoh session),
// is registered under an alias and announced on the DeviceEvent broadcast; and
// the combined scan of all transports. Log target "kivo_client::manager".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_client/device/connection.hpp"
#include "kivo_client/device/options.hpp"
#include "kivo_client/discovery/discovery.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_client/zenoh/session.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/broadcast.hpp"

namespace kivo_client {

using device::ConnectOptions;
using device::DisconnectReason;

struct DeviceEvent {
  struct Connected {
    TransportKind transport = TransportKind::Usb;
    std::string alias;
    std::string serial_number;
    bool operator==(const Connected&) const = default;
  };
  struct Disconnected {
    DisconnectReason reason = DisconnectReason::UserInitiated;
    std::string alias;
    std::string serial_number;
    bool operator==(const Disconnected&) const = default;
  };
  std::variant<Connected, Disconnected> v;
  bool operator==(const DeviceEvent&) const = default;
};

class ClientManager {
 public:
  static constexpr std::size_t kEventCapacity = 64;

  ClientManager();
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // The process's manager, created on first use and never destroyed.
  static ClientManager& global();

  kivo::rt::broadcast::Receiver<DeviceEvent> subscribe_events() const;
  // Every registered device that is connected now.
  std::vector<std::pair<std::string, SharedDevice>> devices() const;

  // Protocol "Alias '{}' already in use by a connected device" when the
  // alias is held by a connected device; a disconnected holder is replaced.
  kivo::Result<kivo::Unit, ClientError> register_alias(const std::string& alias, const std::string& serial_number,
                                                       SharedDevice device);
  // As register_alias with the device's own serial number; no event.
  kivo::Result<kivo::Unit, ClientError> register_device(const std::string& alias, SharedDevice device);

  // A discovered device. USB or UDP: native connect, capability negotiation,
  // registration, Connected. Zenoh: connect_zenoh with the device's address as
  // locator and the Zenoh settings given here.
  kivo::Result<SharedDevice, ClientError> connect(const std::string& alias, const std::string& name,
                                                  const DiscoveredDevice& device,
                                                  std::optional<ConnectOptions> options = std::nullopt,
                                                  std::optional<std::string> endpoint_hint = std::nullopt,
                                                  AttachMode mode = AttachMode::Probe,
                                                  bool accept_client_attach = false);
  // A native device at a UDP address "host:port".
  kivo::Result<SharedDevice, ClientError> connect_udp(const std::string& alias, const std::string& address,
                                                      std::optional<ConnectOptions> options = std::nullopt);
  // A device over Zenoh, `name` being its serial number (keyed with '.' as '_').
  // The locator picks the device endpoints: none attaches to a session that
  // exists; "host:7447" (or "udp/host:7447") is the device's own endpoint, on
  // the transport KIVO_ZENOH_PROTO names ("udp" unless set); any other locator
  // ("zenoh://SN") finds the device through scouting. The connect runs on a
  // thread of its own (with its own runtime), which the caller waits for; the
  // device keeps that runtime. `mode`, `endpoint_hint` and
  // `accept_client_attach` go to the device's session open.
  kivo::Result<SharedDevice, ClientError> connect_zenoh(const std::string& alias, const std::string& name,
                                                        std::optional<std::string> locator, AttachMode mode,
                                                        std::optional<std::string> endpoint_hint,
                                                        bool accept_client_attach);

  // The names other layers call these by.
  kivo::Result<SharedDevice, ClientError> connect_discovered(const std::string& alias, const std::string& name,
                                                             const DiscoveredDevice& device,
                                                             std::optional<ConnectOptions> options = std::nullopt) {
    return connect(alias, name, device, std::move(options));
  }
  kivo::Result<SharedDevice, ClientError> connect_address(const std::string& alias, const std::string& address,
                                                          std::optional<ConnectOptions> options = std::nullopt) {
    return connect_udp(alias, address, std::move(options));
  }
  // A Zenoh device by serial number: the locator "zenoh://{key}", no listening
  // for other processes.
  kivo::Result<SharedDevice, ClientError> connect_zenoh_sn(const std::string& alias, const std::string& serial_number,
                                                           AttachMode mode = AttachMode::Probe,
                                                           std::optional<std::string> endpoint_hint = std::nullopt) {
    return connect_zenoh(alias, serial_number, "zenoh://" + replace_dots_with_underscores(serial_number), mode,
                         std::move(endpoint_hint), false);
  }

  // Removes the alias and closes its device; Disconnected is sent when a
  // device was removed. An unknown alias succeeds.
  kivo::Result<kivo::Unit, ClientError> disconnect(const std::string& alias, DisconnectReason reason);
  // The same, only when the alias holds this very device: true when closed.
  kivo::Result<bool, ClientError> disconnect_if_same(const std::string& alias, const SharedDevice& device,
                                                     DisconnectReason reason);
  // Removes and closes without an event when the alias holds this very
  // device; its serial number.
  kivo::Result<std::optional<std::string>, ClientError> remove_disconnected_device(const std::string& alias,
                                                                                   const SharedDevice& device);

  // The merged discovery scan plus the manager's own Zenoh scan.
  std::vector<ScannedDevice> scan();

 private:
  struct Removed {
    std::string serial_number;
    std::optional<device::ProtocolClient> client;
    SharedDevice device;
  };
  struct Registry {
    std::unordered_map<std::string, SharedDevice> devices;
    std::unordered_map<std::string, std::string> serials;
    kivo::rt::broadcast::Sender<DeviceEvent> events;
  };

  std::optional<Removed> remove(const std::string& alias);  // write lock held
  static kivo::Result<kivo::Unit, ClientError> close_removed(Removed removed);
  static void record_end(const Removed& removed, DisconnectReason reason);
  kivo::Result<SharedDevice, ClientError> register_native(const std::string& alias, std::string serial_number,
                                                          device::ProtocolConnection connection,
                                                          DiscoveredDevice discovered);
  void send_event(DeviceEvent event) const;  // read lock

  mutable std::shared_mutex lock_;
  Registry registry_;
};

}  // namespace kivo_client
