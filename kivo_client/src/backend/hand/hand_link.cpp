// The in-process hand driver as a client device's back-end. It has no rate
// control and no time synchronisation (the interface's "not supported"
// answers), and records no link end.
#include <memory>
#include <utility>

#include "kivo_client/backend/device_backend.hpp"
#include "kivo_client/runtimes/runtimes.hpp"

namespace kivo_client {

namespace {

// Each operation hands its path straight to the driver; the capability entry is ignored here,
// unlike in the native back-end, which addresses a resource by the entry's ids.
class HandLink final : public DeviceBackend {
 public:
  // Takes sole ownership of the driver, which must not be null: the operations call through it
  // without a check.
  explicit HandLink(std::unique_ptr<NativeHandBackend> driver) : driver_(std::move(driver)) {}

  kivo::Result<Bytes, ClientError> get(std::string_view path, const CapabilityEntry& /*entry*/) const override {
    return driver_->get(path);
  }

  kivo::Result<kivo::Unit, ClientError> set(std::string_view path, const CapabilityEntry& /*entry*/,
                                            std::span<const std::uint8_t> value) const override {
    return driver_->set(path, value);
  }

  kivo::Result<Subscription, ClientError> subscribe(std::string_view path,
                                                    const CapabilityEntry& /*entry*/) const override {
    // A driver error returns from here, so the cancel sender is fetched only for a subscription
    // that exists.
    auto sub = KIVO_TRY(driver_->subscribe(path));
    return Subscription{std::move(sub.first), sub.second, driver_->cancel_sender()};
  }

  kivo::Result<RawPublisher, ClientError> publisher(std::string_view path) const override {
    auto object = KIVO_TRY(driver_->publish_raw(path));
    return RawPublisher(std::move(object));
  }

  // Refused whatever the entry says; publisher() above is the way to publish here, as it needs
  // only a path.
  kivo::Result<RawPublisher, ClientError> typed_publisher(const CapabilityEntry& /*entry*/) const override {
    return kivo::err(
        ClientError::Protocol{"typed publishing is not supported on the native-hand backend; use publish_raw instead"});
  }

  BackendKind kind() const noexcept override { return BackendKind::NativeHand; }

  bool is_connected() const override { return driver_->is_connected(); }

  // The handle comes from the runtime the native hands share, not from one this link owns.
  kivo::rt::Handle runtime_handle() const override { return native_hand_shared_runtime()->handle(); }

  kivo::Result<kivo::Unit, ClientError> close() const override { return driver_->disconnect(); }

  // A borrowed pointer: the link keeps ownership, so it is valid only while the link lives.
  NativeHandBackend* native_hand() const noexcept override { return driver_.get(); }

 private:
  std::unique_ptr<NativeHandBackend> driver_;
};

}  // namespace

std::unique_ptr<DeviceBackend> DeviceBackend::native_hand(std::unique_ptr<NativeHandBackend> driver) {
  return std::make_unique<HandLink>(std::move(driver));
}

}  // namespace kivo_client
