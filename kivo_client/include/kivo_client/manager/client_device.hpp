// The handle through which the SDK talks to one connected device, whatever
// carries the traffic: the native link, Zenoh or the in-process hand driver.
// It resolves paths through the device's capability map, forwards every
// operation to its one back-end and keeps the per-device caches (rate
// capabilities, hardware information). Devices are shared: create() gives a
// shared handle, and raw streams keep their device alive.
//
// Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/backend/device_backend.hpp"
#include "kivo_client/backend/raw_publisher.hpp"
#include "kivo_client/capability/map.hpp"
#include "kivo_client/device/connection.hpp"
#include "kivo_client/discovered_device.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/sync.hpp"

namespace kivo_client {

// Who a device is, as its creator knows it.
struct DeviceIdentity {
  std::string name;  // the alias it is registered under
  std::string serial_number;
  DiscoveredDevice discovered;
  std::optional<device::DeviceInfo> device_info;
  bool client_attach = false;  // Zenoh: attached to an existing router
};

// Admits one holder at a time; copies share the lock.
using DeviceLock = kivo::rt::Mutex<kivo::Unit>;

class ClientDevice : public std::enable_shared_from_this<ClientDevice> {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Zenoh's session timeout as the client reports it.
  static constexpr std::uint64_t kZenohSessionTimeoutMs = ZenohBackendInterface::kSessionTimeoutMs;

  // A device with an empty capability map (the in-process hand's starts as a
  // copy of the driver's), new locks and the page-request counter at 1.
  static std::shared_ptr<ClientDevice> create(std::shared_ptr<DeviceBackend> backend, DeviceIdentity identity);

  ClientDevice(const ClientDevice&) = delete;
  ClientDevice& operator=(const ClientDevice&) = delete;

  // ---- capability ----
  // The first entry of the path, one leading '/' removed.
  std::optional<CapabilityEntry> lookup_resource(std::string_view path) const;
  std::vector<CapabilityEntry> resources() const;
  // A copy of the whole map.
  CapabilityMap capabilities() const;
  // Replaces the map as a whole, caches included.
  void replace_capabilities(CapabilityMap map);

  // ---- path operations; PathNotFound for a path not in the map ----
  kivo::Result<Bytes, ClientError> get(std::string_view path) const;
  kivo::Result<kivo::Unit, ClientError> set(std::string_view path, std::span<const std::uint8_t> value) const;
  // The device action of `path`: `value` written through the back-end's action request.
  kivo::Result<kivo::Unit, ClientError> action(std::string_view path, std::span<const std::uint8_t> value) const;
  kivo::Result<stream::RawStream, ClientError> subscribe_raw(std::string_view path) const;
  kivo::Result<RawPublisher, ClientError> publish_raw(std::string_view path) const;

  // ---- rate control, caches ----
  // The rate the device applied. Unsupported on the in-process hand, on a
  // native device without "rate/request" and for a stream whose rate the
  // device cannot change (status 3); StreamNotFound for status 9.
  kivo::Result<std::uint16_t, ClientError> set_stream_rate(std::string_view path, std::uint16_t hz) const;
  // Cached "rate/capabilities"; none (and nothing cached) without the resource.
  kivo::Result<std::optional<RateCapabilities>, ClientError> rate_capabilities() const;
  // The same, bypassing the cache.
  kivo::Result<std::optional<RateCapabilities>, ClientError> refresh_rate_capabilities() const;
  // Cached "hw_version" and "handedness"; a part is absent without its resource.
  kivo::Result<HardwareInfo, ClientError> hardware_info() const;
  // The connect-time fetches: failures are only logged (the caches stay unset).
  void prefetch_rate_capabilities() const;
  void prefetch_hardware_info() const;

  // ---- link ----
  bool is_connected() const;
  kivo::Result<time_sync::TimeSyncResult, ClientError> sync_time() const;
  // Native only: requests sent, retries, timeouts.
  std::optional<LinkStatsSnapshot> link_stats() const;
  // Native: heartbeat interval x failure threshold; Zenoh 3000; in-process hand 0.
  std::uint64_t session_timeout_ms() const;
  kivo::rt::Handle runtime_handle() const;
  // Where the link records why it ended (null for the in-process hand).
  SharedLinkEnd link_end() const;

  // ---- identity ----
  const std::string& name() const noexcept { return identity_.name; }
  const std::string& serial_number() const noexcept { return identity_.serial_number; }
  const DiscoveredDevice& discovered() const noexcept { return identity_.discovered; }
  std::optional<device::DeviceInfo> device_info() const { return identity_.device_info; }
  DeviceLock device_lock() const { return device_lock_; }
  DeviceLock operation_lock() const { return operation_lock_; }
  std::optional<AnyRef> native_hand_any() const;
  bool ptr_eq(const ClientDevice& other) const noexcept { return this == &other; }
  BackendKind backend_kind() const noexcept { return backend_->kind(); }
  // How the device is reached: the native link's transport as discovered,
  // Zenoh, or the in-process hand.
  TransportKind transport() const noexcept;
  bool is_client_attach() const noexcept { return identity_.client_attach; }

  const DeviceBackend& backend() const noexcept { return *backend_; }
  // Request number of capability page requests (1, 2, ...; wraps).
  std::atomic<std::uint16_t>& page_request_counter() const noexcept { return page_request_counter_; }

 private:
  ClientDevice(std::shared_ptr<DeviceBackend> backend, DeviceIdentity identity);

  kivo::Result<std::optional<RateCapabilities>, ClientError> fetch_rate_capabilities() const;

  std::shared_ptr<const DeviceBackend> backend_;  // never null; the Zenoh back-end is shared with its tasks
  DeviceIdentity identity_;
  DeviceLock device_lock_;
  DeviceLock operation_lock_;
  mutable RwLock<CapabilityMap> capabilities_;  // caches fill from const operations
  mutable std::atomic<std::uint16_t> page_request_counter_{1};
};

using SharedDevice = std::shared_ptr<ClientDevice>;

}  // namespace kivo_client
