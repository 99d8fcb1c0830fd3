// The in-process driver of the first-generation hand, as a client device with
// the NativeHand back-end sees it. The driver lives outside the device client
// and implements this interface; the client device only dispatches to it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kivo_client/backend/raw_publisher.hpp"
#include "kivo_client/capability/map.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"

namespace kivo_client {

// A type-erased reference to an object, for a checked downcast:
// `any.downcast<HandDriver>()` is null unless the object is exactly that type.
class AnyRef {
 public:
  AnyRef() = default;
  template <class T>
  explicit AnyRef(T& object) noexcept : ptr_(const_cast<void*>(static_cast<const void*>(&object))), type_(&typeid(T)) {}

  template <class T>
  T* downcast() const noexcept {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<T*>(ptr_) : nullptr;
  }
  const std::type_info* type() const noexcept { return type_; }

 private:
  void* ptr_ = nullptr;
  const std::type_info* type_ = nullptr;
};

class NativeHandBackend {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Subscription = std::pair<stream::StreamReceiver, std::uint16_t>;  // receiver, stream id

  virtual ~NativeHandBackend();

  // The value of a readable path; the streamed paths are refused.
  virtual kivo::Result<Bytes, ClientError> get(std::string_view path) = 0;
  // Writes a value (the hand refuses every path).
  virtual kivo::Result<kivo::Unit, ClientError> set(std::string_view path, std::span<const std::uint8_t> value) = 0;
  // Opens a stream whose receiver delivers shared byte messages.
  virtual kivo::Result<Subscription, ClientError> subscribe(std::string_view path) = 0;
  // Sends one message to a publishable path.
  virtual kivo::Result<kivo::Unit, ClientError> publish(std::string_view path, std::span<const std::uint8_t> data) = 0;
  // Releases the hand; failures of its steps are logged by the driver.
  virtual kivo::Result<kivo::Unit, ClientError> disconnect() = 0;
  virtual bool is_connected() const = 0;
  // The driver's own capability map; a client device copies it when created.
  virtual const CapabilityMap& capabilities() const = 0;
  // A new sender of the driver's stream-command queue (stream ids to cancel).
  virtual stream::CancelSender cancel_sender() const = 0;
  // An untyped publisher for `path`.
  virtual kivo::Result<std::unique_ptr<RawPublisherObject>, ClientError> publish_raw(std::string_view path) = 0;
  // The concrete driver, for the SDK's downcast.
  virtual AnyRef as_any() = 0;
};

}  // namespace kivo_client
