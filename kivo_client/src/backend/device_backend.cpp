#include "kivo_client/backend/device_backend.hpp"

namespace kivo_client {

// The answers of a back-end that cannot do an operation.

kivo::Result<RawPublisher, ClientError> DeviceBackend::publisher(std::string_view /*path*/) const {
  return kivo::err(ClientError::Protocol{"publish_raw only supported on Zenoh backend"});
}

kivo::Result<std::uint16_t, ClientError> DeviceBackend::request_stream_rate(
    std::string_view /*path*/, std::uint16_t /*hz*/, const std::optional<CapabilityEntry>& /*rate_request*/) const {
  return kivo::err(ClientError::Unsupported{"set_stream_rate is not supported on the in-process hand backend"});
}

kivo::Result<time_sync::TimeSyncResult, ClientError> DeviceBackend::sync_time() const {
  return kivo::err(ClientError::Unsupported{"sync_time is not supported on the in-process hand backend"});
}

kivo::Result<std::unique_ptr<PresenceWatch>, ClientError> DeviceBackend::watch_presence(
    std::function<void()> /*on_gone*/) const {
  return std::unique_ptr<PresenceWatch>{};  // no presence announced
}

}  // namespace kivo_client
