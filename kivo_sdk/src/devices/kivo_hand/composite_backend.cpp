/*
 * Wraps a shared ZuveZaveComposite in the client's backend interface. Backend calls forward to the
 * composite, which holds the state, so the classes here keep no state of their own beyond the
 * shared pointer and a publisher's path. A raw publisher gets its own composite handle and feeds
 * the same publish path as the backend's publish.
 */
#include "kivo_sdk/devices/kivo_hand/composite_backend.hpp"

#include <string>
#include <utility>

namespace kivo_sdk::devices::kivo_hand {

namespace {

using kivo_client::ClientError;

// A publisher bound to one path. It owns a copy of the path and shares ownership of its composite
// handle, so it can outlive the string view and the backend it was made from.
class CompositePublisher final : public kivo_client::RawPublisherObject {
 public:
  CompositePublisher(std::shared_ptr<ZuveZaveComposite> composite, std::string path)
      : composite_(std::move(composite)), path_(std::move(path)) {}
  kivo::Result<kivo::Unit, ClientError> send(std::span<const std::uint8_t> payload) override {
    return composite_->publish(path_, payload);
  }

 private:
  std::shared_ptr<ZuveZaveComposite> composite_;
  std::string path_;
};

class CompositeBackend final : public kivo_client::NativeHandBackend {
 public:
  explicit CompositeBackend(std::shared_ptr<ZuveZaveComposite> composite) : composite_(std::move(composite)) {}
  // Disconnects even when the owner never did. After an explicit disconnect this is a second call,
  // so the composite's disconnect has to tolerate repeats. A destructor cannot return the result,
  // so it is dropped.
  ~CompositeBackend() override { (void)composite_->disconnect(); }

  kivo::Result<Bytes, ClientError> get(std::string_view path) override { return composite_->get(path); }
  kivo::Result<kivo::Unit, ClientError> set(std::string_view path, std::span<const std::uint8_t> value) override {
    return composite_->set(path, value);
  }
  kivo::Result<Subscription, ClientError> subscribe(std::string_view path) override {
    return composite_->subscribe(path);
  }
  kivo::Result<kivo::Unit, ClientError> publish(std::string_view path, std::span<const std::uint8_t> data) override {
    return composite_->publish(path, data);
  }
  kivo::Result<kivo::Unit, ClientError> disconnect() override { return composite_->disconnect(); }
  bool is_connected() const override { return composite_->is_connected(); }
  const kivo_client::CapabilityMap& capabilities() const override { return composite_->capability(); }
  kivo_client::stream::CancelSender cancel_sender() const override { return composite_->cancel_sender(); }
  kivo::Result<std::unique_ptr<kivo_client::RawPublisherObject>, ClientError> publish_raw(
      std::string_view path) override {
    // An error from the clone is returned to the caller before a publisher exists.
    auto shared = KIVO_TRY(composite_->clone_for_publish(path));
    return std::unique_ptr<kivo_client::RawPublisherObject>(
        std::make_unique<CompositePublisher>(std::move(shared), std::string(path)));
  }
  // Exposes the composite itself rather than this wrapper, so a downcast must ask for
  // ZuveZaveComposite.
  kivo_client::AnyRef as_any() override { return kivo_client::AnyRef(*composite_); }

 private:
  std::shared_ptr<ZuveZaveComposite> composite_;
};

}  // namespace

std::unique_ptr<kivo_client::NativeHandBackend> composite_backend(std::shared_ptr<ZuveZaveComposite> composite) {
  return std::make_unique<CompositeBackend>(std::move(composite));
}

}  // namespace kivo_sdk::devices::kivo_hand
