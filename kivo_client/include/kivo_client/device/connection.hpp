// One live native link to a device over USB serial or UDP: the transport and
// its message actor, the session opened with DISCOVER and HELLO, the stream
// manager of the session, the heartbeat and the automatic time
// synchronisation. Log target "kivo_client::device".
//
// Every operation here is synchronous. Work that waits runs through one
// blocking rule: outside any runtime it blocks on the connection's runtime
// (a private one when the connection was opened outside any runtime); on a
// worker of a multi-threaded runtime it runs in place on that runtime; on a
// single-threaded runtime it fails with CurrentThreadRuntimeNotSupported.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kivo_client/device/disconnect_notifier.hpp"
#include "kivo_client/device/options.hpp"
#include "kivo_client/device/session.hpp"
#include "kivo_client/discovered_device.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/message/actor.hpp"
#include "kivo_client/stream/manager.hpp"
#include "kivo_client/time_sync/time_sync.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_client::device {

using time_sync::TimeSyncResult;

// This client's protocol version (major 0).
inline constexpr std::uint8_t kSdkProtocolVersion = 0x01;

// A cheap bundle of the connection's shared handles: requests, streams, time
// synchronisation and the final DISCONNECT run through it without the
// connection itself.
struct ProtocolClient {
  message::MessageActorHandle actor;
  kivo::rt::Handle runtime;
  std::optional<stream::StreamManager> stream_manager;
  std::shared_ptr<SessionCell> session;
  time_sync::TimeSyncLock time_sync_lock;
  time_sync::OffsetCell time_offset;

  // One synchronisation for `session_id` under the link's time-sync lock.
  kivo::Result<TimeSyncResult, ClientError> sync_time(std::uint32_t session_id) const;
};

class ProtocolConnection {
 public:
  using Opened = kivo::Result<ProtocolConnection, ClientError>;

  static Opened open(const DiscoveredDevice& device, std::optional<ConnectOptions> options = std::nullopt);
  static Opened connect_usb(std::string port_path, ConnectOptions options);
  static Opened connect_udp(std::string address, std::optional<std::string> local_address, ConnectOptions options);
  static Opened connect_udp_addr(std::string address, ConnectOptions options);
  static Opened connect_udp_default(std::string address);

  ProtocolConnection(ProtocolConnection&&) noexcept;
  ProtocolConnection& operator=(ProtocolConnection&&) noexcept;
  ProtocolConnection(const ProtocolConnection&) = delete;
  ProtocolConnection& operator=(const ProtocolConnection&) = delete;
  // Stops the heartbeat and the automatic time sync, resets the clock offset
  // and releases a private runtime. An established session that no owner
  // ever took over (mark_registered) is closed with a best-effort DISCONNECT
  // first, so that the device accepts the next HELLO.
  ~ProtocolConnection();

  kivo::Result<DeviceInfo, ClientError> discover();
  kivo::Result<kivo::Unit, ClientError> hello();
  // One request through the message actor; UnexpectedResponse when the
  // answer has another type than `expected`.
  kivo::Result<kivo_core::proto::WireFrame, ClientError> request_blocking(kivo_core::proto::WireFrame request,
                                                                          std::uint8_t expected) const;

  std::optional<std::uint32_t> session_id() const;
  bool is_connected() const;
  ProtocolClient client() const;
  message::MessageActorHandle actor_handle() const;
  std::optional<DeviceInfo> device_info() const;
  const ConnectOptions& options() const noexcept;
  std::optional<stream::StreamManager> stream_manager() const;
  SessionState session_state() const;

  void start_heartbeat();
  void stop_heartbeat();
  void stop_auto_time_sync();
  // Changes the heartbeat's failure threshold of the running session; the
  // heartbeat restarts its failure count.
  void set_session_timeout_count(std::uint32_t count);

  kivo::Result<TimeSyncResult, ClientError> sync_time() const;

  void set_disconnect_notifier(DisconnectNotifier notifier);
  // The owner keeps this connection from now on and closes it with
  // prepare_disconnect and disconnect.
  void mark_registered() noexcept;

  // Stops the heartbeat and the automatic time sync, resets the clock offset
  // and returns the client for the final disconnect.
  ProtocolClient prepare_disconnect();
  // Cancels every active stream, sends DISCONNECT when the session is
  // established, returns the session to idle and stops the actor.
  static kivo::Result<kivo::Unit, ClientError> disconnect(ProtocolClient client);

  struct Impl;

 private:
  explicit ProtocolConnection(std::unique_ptr<Impl> impl);
  static Opened connect(TransportKind kind, std::string address, std::optional<std::string> local_address,
                        ConnectOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo_client::device
