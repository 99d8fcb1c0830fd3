// How a client device is reached: the native connection behind its
// reader-writer lock, a Zenoh back-end, or the in-process hand driver.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_client/backend/hand_backend.hpp"
#include "kivo_client/backend/raw_publisher.hpp"
#include "kivo_client/device/connection.hpp"
#include "kivo_client/error.hpp"
#include "kivo_client/rw_lock.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_client/time_sync/time_sync.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_client {

// The Zenoh back-end as a client device uses it. Every operation is
// synchronous for the caller; the Zenoh work runs on the back-end's runtime.
class ZenohBackendInterface {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Subscription = std::pair<std::uint16_t, stream::StreamReceiver>;  // stream id, receiver

  virtual ~ZenohBackendInterface() = default;

  virtual kivo::Result<Bytes, ClientError> get(std::string_view path) = 0;
  virtual kivo::Result<kivo::Unit, ClientError> set(std::string_view path, std::span<const std::uint8_t> value) = 0;
  // A SET-style query whose reply matters; NoReply is OperationTimeout.
  virtual kivo::Result<Bytes, ClientError> request(std::string_view path, std::span<const std::uint8_t> payload) = 0;
  virtual kivo::Result<Subscription, ClientError> subscribe(std::string_view path) = 0;
  // A publisher that puts on the resource key of `path`.
  virtual kivo::Result<RawPublisher, ClientError> publisher(std::string_view path) = 0;
  // The Zenoh time probe.
  virtual kivo::Result<time_sync::TimeSyncResult, ClientError> sync_time() = 0;
  // A new sender of the back-end's stream-command queue.
  virtual stream::CancelSender cancel_sender() const = 0;
  // False once the back-end has begun closing.
  virtual bool session_alive() const = 0;
  // Where the back-end's end is recorded (by its owner, before close).
  virtual SharedLinkEnd link_end() const = 0;
  virtual kivo::rt::Handle handle() const = 0;
  // Ends every stream (its receivers get what was delivered, then Closed)
  // and the time synchronisation and closes the session; nothing is sent
  // afterwards.
  virtual void close() = 0;
};

class DeviceBackend {
 public:
  // The tag `is_zenoh` and `is_native_hand` test.
  enum class Tag : std::uint8_t { Native = 0, Zenoh = 1, NativeHand = 2 };
  using NativeConnection = RwLock<device::ProtocolConnection>;

  static DeviceBackend native(device::ProtocolConnection connection) {
    return DeviceBackend(std::make_unique<NativeConnection>(std::move(connection)));
  }
  static DeviceBackend zenoh(std::shared_ptr<ZenohBackendInterface> backend) {
    return DeviceBackend(std::move(backend));
  }
  static DeviceBackend native_hand(std::unique_ptr<NativeHandBackend> driver) { return DeviceBackend(std::move(driver)); }

  Tag tag() const noexcept { return static_cast<Tag>(v_.index()); }

  // The back-end of each kind; null for the other kinds.
  NativeConnection* native() const noexcept {
    auto* p = std::get_if<0>(&v_);
    return p ? p->get() : nullptr;
  }
  ZenohBackendInterface* zenoh() const noexcept {
    auto* p = std::get_if<1>(&v_);
    return p ? p->get() : nullptr;
  }
  NativeHandBackend* native_hand() const noexcept {
    auto* p = std::get_if<2>(&v_);
    return p ? p->get() : nullptr;
  }

 private:
  using Variant = std::variant<std::unique_ptr<NativeConnection>, std::shared_ptr<ZenohBackendInterface>,
                               std::unique_ptr<NativeHandBackend>>;
  template <class P>
  explicit DeviceBackend(P p) : v_(std::move(p)) {}
  Variant v_;
};

}  // namespace kivo_client
