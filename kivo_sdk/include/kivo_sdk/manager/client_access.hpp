// The device client's operations that the SDK manager uses, behind one
// interface: the real one forwards to a kivo_client::ClientManager, tests
// script their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_client/device/options.hpp"
#include "kivo_client/discovered_device.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/manager/client_manager.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_sdk/manager/scan_record.hpp"

namespace kivo_sdk::manager {

using kivo_client::ClientError;
using kivo_client::DeviceEvent;
using kivo_client::DisconnectReason;
using kivo_client::SharedDevice;

class ClientAccess {
 public:
  template <class T>
  using Result = kivo::Result<T, ClientError>;

  virtual ~ClientAccess() = default;

  // ---- discovery ----
  // The client's full scan (discovery plus its guarded Zenoh scan).
  virtual Result<std::vector<ScanRecord>> scan() = 0;
  // The discovery scan alone (USB serial, UDP, Zenoh).
  virtual std::vector<kivo_client::DiscoveredDevice> discovery_scan() = 0;

  // ---- connect; each success is registered in the client under the alias ----
  virtual Result<SharedDevice> connect_discovered(const std::string& alias, const kivo_client::DiscoveredDevice& entry,
                                                  const kivo_client::device::ConnectOptions& options,
                                                  const std::optional<std::string>& option_text, std::uint8_t role,
                                                  bool share) = 0;
  virtual Result<SharedDevice> connect_address(const std::string& alias, const std::string& address,
                                               const kivo_client::device::ConnectOptions& options) = 0;
  // Zenoh by serial number, no locator, sharing allowed.
  virtual Result<SharedDevice> connect_zenoh_sn(const std::string& alias, const std::string& serial_number) = 0;
  // Zenoh by serial number and locator.
  virtual Result<SharedDevice> connect_zenoh(const std::string& alias, const std::string& serial_number,
                                             const std::optional<std::string>& locator, std::uint8_t role,
                                             const std::optional<std::string>& option_text, bool share) = 0;
  virtual void set_zenoh_lease_ms(std::uint64_t ms) = 0;

  // ---- registry ----
  virtual Result<kivo::Unit> register_alias(const std::string& alias, const std::string& serial_number,
                                            SharedDevice device) = 0;
  virtual std::vector<std::pair<std::string, SharedDevice>> devices() = 0;
  // True when a device was removed (an unknown alias succeeds with false or
  // true as the client reports it).
  virtual Result<bool> disconnect(const std::string& alias, DisconnectReason reason) = 0;
  virtual Result<bool> disconnect_if_same(const std::string& alias, const SharedDevice& device,
                                          DisconnectReason reason) = 0;
  // Removes the alias only while it maps to `device`; true when removed.
  virtual Result<bool> remove_disconnected_device(const std::string& alias, const SharedDevice& device) = 0;
  virtual kivo::rt::broadcast::Receiver<DeviceEvent> subscribe_events() = 0;
};

// The real client: forwards to a ClientManager that outlives it.
class ClientManagerAccess final : public ClientAccess {
 public:
  explicit ClientManagerAccess(kivo_client::ClientManager& client) : client_(client) {}

  Result<std::vector<ScanRecord>> scan() override;
  std::vector<kivo_client::DiscoveredDevice> discovery_scan() override;
  Result<SharedDevice> connect_discovered(const std::string& alias, const kivo_client::DiscoveredDevice& entry,
                                          const kivo_client::device::ConnectOptions& options,
                                          const std::optional<std::string>& option_text, std::uint8_t role,
                                          bool share) override;
  Result<SharedDevice> connect_address(const std::string& alias, const std::string& address,
                                       const kivo_client::device::ConnectOptions& options) override;
  Result<SharedDevice> connect_zenoh_sn(const std::string& alias, const std::string& serial_number) override;
  Result<SharedDevice> connect_zenoh(const std::string& alias, const std::string& serial_number,
                                     const std::optional<std::string>& locator, std::uint8_t role,
                                     const std::optional<std::string>& option_text, bool share) override;
  void set_zenoh_lease_ms(std::uint64_t ms) override;
  Result<kivo::Unit> register_alias(const std::string& alias, const std::string& serial_number,
                                    SharedDevice device) override;
  std::vector<std::pair<std::string, SharedDevice>> devices() override;
  Result<bool> disconnect(const std::string& alias, DisconnectReason reason) override;
  Result<bool> disconnect_if_same(const std::string& alias, const SharedDevice& device,
                                  DisconnectReason reason) override;
  Result<bool> remove_disconnected_device(const std::string& alias, const SharedDevice& device) override;
  kivo::rt::broadcast::Receiver<DeviceEvent> subscribe_events() override;

 private:
  kivo_client::ClientManager& client_;
};

}  // namespace kivo_sdk::manager
