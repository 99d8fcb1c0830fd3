// The Zenoh back-end as a client device's back-end.
#include <array>
#include <memory>
#include <utility>

#include "kivo_client/backend/device_backend.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "rate_request.hpp"

namespace kivo_client {

namespace {

// Forwards the DeviceBackend calls to a shared Zenoh backend. Resources are addressed by path
// alone, so the capability entries passed in are mostly ignored; typed_publisher takes just the
// path from its entry.
class ZenohLink final : public DeviceBackend {
 public:
  explicit ZenohLink(std::shared_ptr<ZenohBackendInterface> backend) : backend_(std::move(backend)) {}

  kivo::Result<Bytes, ClientError> get(std::string_view path, const CapabilityEntry& /*entry*/) const override {
    return backend_->get(path);
  }

  kivo::Result<kivo::Unit, ClientError> set(std::string_view path, const CapabilityEntry& /*entry*/,
                                            std::span<const std::uint8_t> value) const override {
    return backend_->set(path, value);
  }

  kivo::Result<Subscription, ClientError> subscribe(std::string_view path,
                                                    const CapabilityEntry& /*entry*/) const override {
    auto sub = KIVO_TRY(backend_->subscribe(path));
    // The backend's pair holds the stream id first and the receiver second, so the two swap places
    // here.
    return Subscription{std::move(sub.second), sub.first, backend_->cancel_sender()};
  }

  kivo::Result<RawPublisher, ClientError> publisher(std::string_view path) const override {
    return backend_->publisher(path);
  }

  kivo::Result<RawPublisher, ClientError> typed_publisher(const CapabilityEntry& entry) const override {
    return backend_->publisher(entry.path);
  }

  // The rate is changed by a request to one fixed path, with the stream's own path and the wanted
  // rate encoded in the payload. That is why the optional capability entry is not needed.
  kivo::Result<std::uint16_t, ClientError> request_stream_rate(
      std::string_view path, std::uint16_t hz, const std::optional<CapabilityEntry>& /*rate_request*/) const override {
    // Stays in scope until the reply is back, so the encoded request remains valid throughout the
    // call.
    std::array<std::uint8_t, rate_request::kBufferLen> buffer{};
    const auto encoded = KIVO_TRY(rate_request::encode(path, hz, buffer));
    auto reply = KIVO_TRY(backend_->request(rate_request::kPath, encoded));
    auto applied = kivo_core::proto::decode_u16(reply);
    if (!applied) return kivo::err(rate_request::deserialize_error());
    // This is the rate from the device's reply, which can differ from the requested hz, so callers
    // should go by the returned value.
    return *applied;
  }

  BackendKind kind() const noexcept override { return BackendKind::Zenoh; }

  bool is_connected() const override { return backend_->session_alive(); }

  kivo::Result<time_sync::TimeSyncResult, ClientError> sync_time() const override { return backend_->sync_time(); }

  std::uint64_t session_timeout_ms() const override { return ClientDevice::kZenohSessionTimeoutMs; }

  kivo::rt::Handle runtime_handle() const override { return backend_->handle(); }

  SharedLinkEnd link_end() const override { return backend_->link_end(); }

  kivo::Result<std::unique_ptr<PresenceWatch>, ClientError> watch_presence(
      std::function<void()> on_gone) const override {
    return backend_->watch_presence(std::move(on_gone));
  }

  // The streams of a Zenoh device end here, although they still hold the device.
  kivo::Result<kivo::Unit, ClientError> close() const override {
    // The backend's close reports no outcome, so this override returns success once the call is
    // done.
    backend_->close();
    return kivo::Unit{};
  }

 private:
  // Shared ownership keeps the backend alive at least as long as this link.
  std::shared_ptr<ZenohBackendInterface> backend_;
};

}  // namespace

// The backend must not be null, since the link calls it without checking.
std::unique_ptr<DeviceBackend> DeviceBackend::zenoh(std::shared_ptr<ZenohBackendInterface> backend) {
  return std::make_unique<ZenohLink>(std::move(backend));
}

}  // namespace kivo_client
