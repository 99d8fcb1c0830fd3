// The Zenoh back-end's device-back-end operations, over its primitives.
#include <array>
#include <memory>
#include <utility>

#include "backend/rate_request.hpp"
#include "kivo_client/backend/device_backend.hpp"
#include "kivo_core/protocol/bodies.hpp"

namespace kivo_client {

kivo::Result<DeviceBackend::Bytes, ClientError> ZenohBackendInterface::get(std::string_view path,
                                                                           const CapabilityEntry& /*entry*/) const {
  return self().get(path);
}

// The entry is ignored here as in get and subscribe: the path alone selects the resource, and no
// access check against the entry happens at this level.
kivo::Result<kivo::Unit, ClientError> ZenohBackendInterface::set(std::string_view path,
                                                                 const CapabilityEntry& /*entry*/,
                                                                 std::span<const std::uint8_t> value) const {
  return self().set(path, value);
}

kivo::Result<DeviceBackend::Subscription, ClientError> ZenohBackendInterface::subscribe(
    std::string_view path, const CapabilityEntry& /*entry*/) const {
  auto sub = KIVO_TRY(self().subscribe(path));
  // The primitive's pair is handed over in reverse: its second half comes first in the
  // Subscription, then its first half, then the sender used to cancel. Keep this order when either
  // type changes.
  return DeviceBackend::Subscription{std::move(sub.second), sub.first, cancel_sender()};
}

kivo::Result<RawPublisher, ClientError> ZenohBackendInterface::publisher(std::string_view path) const {
  return self().publisher(path);
}

// A typed publisher is the raw publisher for entry.path; nothing else in the entry is used.
kivo::Result<RawPublisher, ClientError> ZenohBackendInterface::typed_publisher(const CapabilityEntry& entry) const {
  return self().publisher(entry.path);
}

// Returns the rate decoded from the reply, not the one asked for: with hz 100 and a reply that
// decodes to 50, the caller gets 50.
kivo::Result<std::uint16_t, ClientError> ZenohBackendInterface::request_stream_rate(
    std::string_view path, std::uint16_t hz, const std::optional<CapabilityEntry>& /*rate_request*/) const {
  // The buffer stays in scope until the request has returned, so the encoded bytes may point into
  // it.
  std::array<std::uint8_t, rate_request::kBufferLen> buffer{};
  const auto encoded = KIVO_TRY(rate_request::encode(path, hz, buffer));
  auto reply = KIVO_TRY(self().request(rate_request::kPath, encoded));
  auto applied = kivo_core::proto::decode_u16(reply);
  // A reply that does not decode as a 16-bit number becomes an error, so it can't pass for a rate.
  if (!applied) return kivo::err(rate_request::deserialize_error());
  return *applied;
}

kivo::Result<time_sync::TimeSyncResult, ClientError> ZenohBackendInterface::sync_time() const {
  return self().sync_time();
}

std::uint64_t ZenohBackendInterface::session_timeout_ms() const { return kSessionTimeoutMs; }

// Reports success in every case; the primitive's close is called as a plain statement.
kivo::Result<kivo::Unit, ClientError> ZenohBackendInterface::close() const {
  self().close();
  return kivo::Unit{};
}

std::shared_ptr<DeviceBackend> DeviceBackend::zenoh(std::shared_ptr<ZenohBackendInterface> backend) { return backend; }

}  // namespace kivo_client
