// How a client device is reached: one interface over the native connection
// behind its reader-writer lock, a Zenoh back-end and the in-process hand
// driver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_client/backend/hand_backend.hpp"
#include "kivo_client/backend/raw_publisher.hpp"
#include "kivo_client/device/connection.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/rw_lock.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_client/time_sync/time_sync.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_client {

// Held while a device's presence is watched; the watch ends when it is dropped.
class PresenceWatch {
 public:
  virtual ~PresenceWatch() = default;
};

class ZenohBackendInterface;

// Which back-end carries a device's traffic.
enum class BackendKind : std::uint8_t {
  Native,      // the native protocol link over USB serial or UDP
  Zenoh,       // the Zenoh back-end
  NativeHand,  // the in-process first-generation hand driver
};

// The three counters of the native message actor.
struct LinkStatsSnapshot {
  std::uint64_t requests = 0;
  std::uint64_t retries = 0;
  std::uint64_t timeouts = 0;
  bool operator==(const LinkStatsSnapshot&) const = default;
};

// What carries a client device's traffic. A client device holds one and
// forwards each operation to it; an operation a kind cannot do answers with
// that operation's "not supported" error. The path operations get the path's
// capability entry (the device has already resolved it).
class DeviceBackend {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using NativeConnection = RwLock<device::ProtocolConnection>;

  // An opened stream: what delivers it and what cancels it.
  struct Subscription {
    stream::StreamReceiver receiver;
    std::uint16_t stream_id = 0;
    stream::CancelSender cancel;
  };

  // The native link, the Zenoh back-end (itself: it is a device back-end)
  // and the in-process hand driver.
  static std::unique_ptr<DeviceBackend> native(device::ProtocolConnection connection);
  static std::shared_ptr<DeviceBackend> zenoh(std::shared_ptr<ZenohBackendInterface> backend);
  static std::unique_ptr<DeviceBackend> native_hand(std::unique_ptr<NativeHandBackend> driver);

  DeviceBackend() = default;
  DeviceBackend(const DeviceBackend&) = delete;
  DeviceBackend& operator=(const DeviceBackend&) = delete;
  virtual ~DeviceBackend() = default;

  // ---- path operations ----
  virtual kivo::Result<Bytes, ClientError> get(std::string_view path, const CapabilityEntry& entry) const = 0;
  virtual kivo::Result<kivo::Unit, ClientError> set(std::string_view path, const CapabilityEntry& entry,
                                                    std::span<const std::uint8_t> value) const = 0;
  // A device action: `value` written to the action's resource. A SET unless
  // the kind has a request of its own (the native link checks its reply
  // with the action's texts).
  virtual kivo::Result<kivo::Unit, ClientError> action(std::string_view path, const CapabilityEntry& entry,
                                                       std::span<const std::uint8_t> value) const {
    return set(path, entry, value);
  }
  virtual kivo::Result<Subscription, ClientError> subscribe(std::string_view path,
                                                            const CapabilityEntry& entry) const = 0;
  // An untyped publisher of `path`.
  virtual kivo::Result<RawPublisher, ClientError> publisher(std::string_view path) const;
  // The publisher of typed values on the resource of `entry` (its schema
  // checked by the caller): the Zenoh publisher of its path or a native
  // publish stream; the in-process hand refuses.
  virtual kivo::Result<RawPublisher, ClientError> typed_publisher(const CapabilityEntry& entry) const = 0;
  // Asks the device to stream `path` at `hz`; the rate it applied.
  // `rate_request` is the device's "rate/request" entry, if it has one.
  virtual kivo::Result<std::uint16_t, ClientError> request_stream_rate(
      std::string_view path, std::uint16_t hz, const std::optional<CapabilityEntry>& rate_request) const;

  // ---- link ----
  virtual BackendKind kind() const noexcept = 0;
  virtual bool is_connected() const = 0;
  virtual kivo::Result<time_sync::TimeSyncResult, ClientError> sync_time() const;
  // Requests sent, retries, time-outs; none without a message actor.
  virtual std::optional<LinkStatsSnapshot> link_stats() const { return std::nullopt; }
  // After how long without an answer the link gives up; 0 when it never does.
  virtual std::uint64_t session_timeout_ms() const { return 0; }
  // The runtime the link's work runs on.
  virtual kivo::rt::Handle runtime_handle() const = 0;
  // Watches the device's presence where the transport announces it (the
  // Zenoh liveliness token): `on_gone` runs once the device has gone. Null
  // when the transport announces no presence.
  virtual kivo::Result<std::unique_ptr<PresenceWatch>, ClientError> watch_presence(std::function<void()> on_gone) const;
  // Where the link records why it ended; null when nothing is recorded.
  virtual SharedLinkEnd link_end() const { return nullptr; }
  // Ends the link once its device is removed. The native connection is
  // taken down by its manager through native() (prepared under the
  // registry's lock, disconnected outside it), so here it has nothing left.
  virtual kivo::Result<kivo::Unit, ClientError> close() const { return kivo::Unit{}; }

  // ---- what only one kind has; null for the others ----
  // The native connection behind its lock (negotiation, registration, removal).
  virtual NativeConnection* native() const noexcept { return nullptr; }
  virtual NativeHandBackend* native_hand() const noexcept { return nullptr; }
};

// The Zenoh back-end: a device back-end over Zenoh queries and subscribers.
// It implements the device back-end's operations once, here, over the
// primitives below (each synchronous for the caller; the Zenoh work runs on
// the back-end's runtime), which the Zenoh back-end and the tests' doubles
// provide. It is shared: its runtime's tasks may hold it past its device.
class ZenohBackendInterface : public DeviceBackend {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using ZenohSubscription = std::pair<std::uint16_t, stream::StreamReceiver>;  // stream id, receiver
  using Subscription = ZenohSubscription;

  // Zenoh's session timeout as the client reports it.
  static constexpr std::uint64_t kSessionTimeoutMs = 3000;

  // ---- the Zenoh primitives ----
  virtual kivo::Result<Bytes, ClientError> get(std::string_view path) = 0;
  virtual kivo::Result<kivo::Unit, ClientError> set(std::string_view path, std::span<const std::uint8_t> value) = 0;
  // A SET-style query whose reply matters; NoReply is OperationTimeout.
  virtual kivo::Result<Bytes, ClientError> request(std::string_view path, std::span<const std::uint8_t> payload) = 0;
  virtual kivo::Result<ZenohSubscription, ClientError> subscribe(std::string_view path) = 0;
  // A publisher that puts on the resource key of `path`.
  virtual kivo::Result<RawPublisher, ClientError> publisher(std::string_view path) = 0;
  // The Zenoh time probe.
  virtual kivo::Result<time_sync::TimeSyncResult, ClientError> sync_time() = 0;
  // A new sender of the back-end's stream-command queue.
  virtual stream::CancelSender cancel_sender() const = 0;
  // False once the back-end has begun closing.
  virtual bool session_alive() const = 0;
  // Where the back-end's end is recorded (by its owner, before close).
  SharedLinkEnd link_end() const override = 0;
  virtual kivo::rt::Handle handle() const = 0;
  // Ends every stream (its receivers get what was delivered, then Closed)
  // and the time synchronisation and closes the session; nothing is sent
  // afterwards.
  virtual void close() = 0;

  // ---- the device back-end over them ----
  // (A device's handle is const; the back-end is internally synchronised,
  // so its operations go to the primitives.)
  kivo::Result<DeviceBackend::Bytes, ClientError> get(std::string_view path, const CapabilityEntry& entry) const final;
  kivo::Result<kivo::Unit, ClientError> set(std::string_view path, const CapabilityEntry& entry,
                                            std::span<const std::uint8_t> value) const final;
  kivo::Result<DeviceBackend::Subscription, ClientError> subscribe(std::string_view path,
                                                                   const CapabilityEntry& entry) const final;
  kivo::Result<RawPublisher, ClientError> publisher(std::string_view path) const final;
  kivo::Result<RawPublisher, ClientError> typed_publisher(const CapabilityEntry& entry) const final;
  kivo::Result<std::uint16_t, ClientError> request_stream_rate(
      std::string_view path, std::uint16_t hz, const std::optional<CapabilityEntry>& rate_request) const final;
  BackendKind kind() const noexcept final { return BackendKind::Zenoh; }
  bool is_connected() const final { return session_alive(); }
  kivo::Result<time_sync::TimeSyncResult, ClientError> sync_time() const final;
  std::uint64_t session_timeout_ms() const final;
  kivo::rt::Handle runtime_handle() const final { return handle(); }
  // The streams of a Zenoh device end here, although they still hold the device.
  kivo::Result<kivo::Unit, ClientError> close() const final;

 private:
  ZenohBackendInterface& self() const { return const_cast<ZenohBackendInterface&>(*this); }
};

}  // namespace kivo_client
