/*
 * Offers one connected device as a set of operations on resource paths. A path is first looked up
 * in the capability map, and an unknown one ends in PathNotFound without reaching the back-end; a
 * known one is forwarded to the DeviceBackend together with its entry. The map sits behind a
 * read-write lock and also caches the rate capabilities and hardware info, which are read from the
 * device on first use. Locks are released before the device is asked, so a slow link does not hold
 * up other readers.
 */
#include "kivo_client/manager/client_device.hpp"

#include <array>

#include "backend/rate_request.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client {

namespace {

constexpr std::string_view kRateCapabilitiesPath = "rate/capabilities";
constexpr std::string_view kHwVersionPath = "hw_version";
constexpr std::string_view kHandednessPath = "handedness";

using rate_request::deserialize_error;

// Strips at most one slash, so "/hw_version" and "hw_version" find the same entry, while
// "//hw_version" becomes "/hw_version" and does not.
std::string_view without_one_slash(std::string_view path) noexcept {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

}  // namespace

ClientDevice::ClientDevice(std::shared_ptr<DeviceBackend> backend, DeviceIdentity identity)
    : backend_(std::move(backend)), identity_(std::move(identity)) {}

std::shared_ptr<ClientDevice> ClientDevice::create(std::shared_ptr<DeviceBackend> backend, DeviceIdentity identity) {
  std::shared_ptr<ClientDevice> device(new ClientDevice(std::move(backend), std::move(identity)));
  // A native hand brings its own capability map, so it is usable at once. For other back-ends the
  // map has to be filled after creation, or every path lookup fails.
  if (auto* hand = device->backend_->native_hand()) {
    device->identity_.client_attach = false;
    *device->capabilities_.write() = hand->capabilities();
  }
  return device;
}

// ---- capability ------------------------------------------------------------------

std::optional<CapabilityEntry> ClientDevice::lookup_resource(std::string_view path) const {
  const auto map = capabilities_.read();
  const CapabilityEntry* e = map->find(without_one_slash(path));
  if (!e) return std::nullopt;
  // Returned as a copy, because the map may be replaced as soon as the read lock is gone.
  return *e;
}

std::vector<CapabilityEntry> ClientDevice::resources() const { return capabilities_.read()->resources; }

CapabilityMap ClientDevice::capabilities() const { return *capabilities_.read(); }

// Swaps the whole map in one step, so a reader sees either the old or the new one. The cached rate
// capabilities and hardware info live inside the map and go with it, so anything prefetched before
// this call is lost.
void ClientDevice::replace_capabilities(CapabilityMap map) {
  CapabilityMap old;
  {
    auto guard = capabilities_.write();
    old = std::exchange(*guard, std::move(map));
  }
  // `old` is released outside the lock.
}

// ---- path operations ------------------------------------------------------------------

kivo::Result<ClientDevice::Bytes, ClientError> ClientDevice::get(std::string_view path) const {
  const auto entry = lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});
  // The back-end receives the path as the caller wrote it; a leading slash is dropped only for the
  // lookup.
  return backend_->get(path, *entry);
}

kivo::Result<kivo::Unit, ClientError> ClientDevice::set(std::string_view path,
                                                        std::span<const std::uint8_t> value) const {
  const auto entry = lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});
  return backend_->set(path, *entry, value);
}

kivo::Result<kivo::Unit, ClientError> ClientDevice::action(std::string_view path,
                                                           std::span<const std::uint8_t> value) const {
  const auto entry = lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});
  return backend_->action(path, *entry, value);
}

kivo::Result<stream::RawStream, ClientError> ClientDevice::subscribe_raw(std::string_view path) const {
  const auto entry = lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});
  auto sub = KIVO_TRY(backend_->subscribe(path, *entry));
  // The stream is given a shared reference to the device, so the device must already be owned by a
  // shared_ptr, as create() arranges. The link end goes along so that the stream can tell why the
  // link ended.
  return stream::RawStream(shared_from_this(), std::string(path), std::move(sub.receiver), std::move(sub.cancel),
                           sub.stream_id, link_end());
}

SharedLinkEnd ClientDevice::link_end() const { return backend_->link_end(); }

kivo::Result<RawPublisher, ClientError> ClientDevice::publish_raw(std::string_view path) const {
  // Only the existence of the entry matters here; the publisher is made from the path alone.
  const auto entry = lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});
  return backend_->publisher(path);
}

// ---- rate control, caches -------------------------------------------------------------------

kivo::Result<std::uint16_t, ClientError> ClientDevice::set_stream_rate(std::string_view path, std::uint16_t hz) const {
  // The entry looked up is that of the rate request resource, not of the stream. It is passed on
  // even when absent, so PathNotFound is not raised here.
  return backend_->request_stream_rate(path, hz, lookup_resource(rate_request::kPath));
}

kivo::Result<std::optional<RateCapabilities>, ClientError> ClientDevice::fetch_rate_capabilities() const {
  // A device that does not list the resource is no error: the result is an empty optional, and
  // nothing is cached. Failed reads and undecodable bytes are errors and leave the cache as it
  // was.
  if (!lookup_resource(kRateCapabilitiesPath)) return std::optional<RateCapabilities>{};
  auto bytes = KIVO_TRY(get(kRateCapabilitiesPath));
  auto caps = kivo_core::codec::decode_postcard<RateCapabilities>(bytes);
  if (!caps) return kivo::err(deserialize_error());
  capabilities_.write()->set_rate_capabilities(*caps);
  return std::optional<RateCapabilities>(std::move(caps).value());
}

kivo::Result<std::optional<RateCapabilities>, ClientError> ClientDevice::rate_capabilities() const {
  {
    const auto map = capabilities_.read();
    // The block ends the read lock before the fetch, which takes the write lock on the same map
    // and would otherwise deadlock.
    if (map->rate_capabilities) return std::optional<RateCapabilities>(*map->rate_capabilities);
  }
  return fetch_rate_capabilities();
}

kivo::Result<std::optional<RateCapabilities>, ClientError> ClientDevice::refresh_rate_capabilities() const {
  // Skips the cached value and overwrites it on success.
  return fetch_rate_capabilities();
}

kivo::Result<HardwareInfo, ClientError> ClientDevice::hardware_info() const {
  {
    const auto map = capabilities_.read();
    if (map->hardware_info) return *map->hardware_info;
  }
  HardwareInfo info;
  if (lookup_resource(kHwVersionPath)) {
    const auto bytes = KIVO_TRY(get(kHwVersionPath));
    // Only the first three bytes are used: a reply of 2 bytes is refused, one of 5 is accepted and
    // its last two are ignored.
    if (bytes.size() < 3) return kivo::err(deserialize_error());
    info.hw_version = std::array<std::uint8_t, 3>{bytes[0], bytes[1], bytes[2]};
  }
  if (lookup_resource(kHandednessPath)) {
    const auto bytes = KIVO_TRY(get(kHandednessPath));
    if (bytes.empty()) return kivo::err(deserialize_error());
    info.handedness = bytes[0];
  }
  // Reached only when each listed resource was read, so a failure on handedness also discards a
  // version already read and the next call asks for both. If neither is listed, the empty info is
  // cached.
  capabilities_.write()->hardware_info = info;
  return info;
}

void ClientDevice::prefetch_rate_capabilities() const {
  auto r = rate_capabilities();
  if (!r) {
    KIVO_DEBUG(log_target::kManager, "rate capabilities unavailable at connect, will retry on first use: {}",
               r.error());
  }
}

void ClientDevice::prefetch_hardware_info() const {
  auto r = hardware_info();
  if (!r) {
    KIVO_DEBUG(log_target::kManager, "hardware capability unavailable at connect, will retry on first use: {}",
               r.error());
  }
}

// ---- link --------------------------------------------------------------------------------------

bool ClientDevice::is_connected() const { return backend_->is_connected(); }

TransportKind ClientDevice::transport() const noexcept {
  switch (backend_->kind()) {
    case BackendKind::Zenoh: return TransportKind::Zenoh;
    case BackendKind::NativeHand: return TransportKind::NativeHand;
    case BackendKind::Native: break;
  }
  // Native back-ends serve more than one transport, so the kind recorded at discovery decides.
  return identity_.discovered.kind;
}

kivo::Result<time_sync::TimeSyncResult, ClientError> ClientDevice::sync_time() const { return backend_->sync_time(); }

std::optional<LinkStatsSnapshot> ClientDevice::link_stats() const { return backend_->link_stats(); }

std::uint64_t ClientDevice::session_timeout_ms() const { return backend_->session_timeout_ms(); }

kivo::rt::Handle ClientDevice::runtime_handle() const { return backend_->runtime_handle(); }

std::optional<AnyRef> ClientDevice::native_hand_any() const {
  auto* hand = backend_->native_hand();
  if (!hand) return std::nullopt;
  return hand->as_any();
}

}  // namespace kivo_client
