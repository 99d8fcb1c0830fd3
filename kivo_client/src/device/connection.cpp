/*
 * Opens a device link over USB or UDP and carries its session from DISCOVER through HELLO to
 * DISCONNECT behind a blocking interface. Requests go through a message actor, and the calling
 * thread waits for them on a runtime that is either its own or a private one. Once HELLO succeeds,
 * the clock is synchronized, the stream manager starts and background tasks keep the session alive
 * and the clock offset fresh. Those tasks and the clients handed out share the session cell, flags
 * and offset through shared handles, so they do not point back into the connection. Closing takes
 * two steps: prepare_disconnect, then disconnect with the client it returned.
 */
#include "kivo_client/device/connection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "device/blocking.hpp"
#include "device/heartbeat.hpp"
#include "kivo_client/frames.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/transport/udp.hpp"
#include "kivo_client/transport/usb.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::device {
namespace {

namespace proto = kivo_core::proto;
namespace rt = kivo::rt;
using detail::Flag;
using Done = kivo::Result<kivo::Unit, ClientError>;
using FrameResult = kivo::Result<proto::WireFrame, ClientError>;

ClientError protocol(ProtocolError e) { return ClientError::from_protocol_error(e); }

Flag flag() { return std::make_shared<std::atomic<bool>>(false); }

std::uint64_t wall_clock_ms() noexcept { return time_sync::wall_clock_us() / 1000; }

// Opens the transport and starts the message actor on the calling task's runtime.
rt::Task<kivo::Result<message::MessageActorHandle, ClientError>> open_link(TransportKind kind, std::string address,
                                                                           std::optional<std::string> local_address,
                                                                           message::ActorConfig config) {
  using Out = kivo::Result<message::MessageActorHandle, ClientError>;
  std::unique_ptr<transport::Transport> link;
  if (kind == TransportKind::Usb) {
    auto opening = transport::usb::open(std::move(address));
    auto opened = co_await std::move(opening);
    link = KIVO_CO_TRY(std::move(opened).map_err([](auto e) { return ClientError(std::move(e)); }));
  } else {
    auto opening = transport::udp::open(std::move(address), std::move(local_address));
    auto opened = co_await std::move(opening);
    link = KIVO_CO_TRY(std::move(opened).map_err([](auto e) { return ClientError(std::move(e)); }));
  }
  co_return Out(message::MessageActor::spawn(std::move(link), config));
}

rt::Task<Done> cancel_streams(stream::StreamManager manager) {
  auto cancelling = manager.cancel_all();
  co_await std::move(cancelling);
  co_return Done(kivo::Unit{});
}

// Wraps the actor's shutdown in a task that owns the handle, so the handle lives until the wait is
// over.
rt::Task<Done> shut_down(message::MessageActorHandle actor) {
  auto shutting_down = actor.shutdown();
  auto r = co_await std::move(shutting_down);
  co_return r;
}

kivo::Result<proto::WireFrame, ProtocolError> disconnect_frame(std::uint32_t session_id) {
  return build_body_frame<proto::WireFrame, 8>(proto::msg::kDisconnect, session_id, 0, 0,
                                               proto::DisconnectReqBody{proto::kBodyVersion, 0});
}

}  // namespace

// Holds everything a connection owns. The flags and cells are shared pointers because background
// tasks and clients keep copies that may outlive this object; the destructor signals through them
// and then aborts the tasks.
struct ProtocolConnection::Impl {
  // Declared first so that it goes last: everything below may still hold
  // tasks or handles of it.
  std::optional<rt::Runtime> owned_runtime;
  message::MessageActorHandle actor;
  rt::Handle runtime;
  std::optional<stream::StreamManager> stream_manager;
  std::optional<DeviceInfo> device_info;
  ConnectOptions options;
  // Single source of truth for the phase and session id, shared with clients, the heartbeat and
  // the automatic time sync.
  std::shared_ptr<SessionCell> session = std::make_shared<SessionCell>();
  // Kept apart from `options` so that a running heartbeat sees a change at once.
  std::shared_ptr<std::atomic<std::uint32_t>> heartbeat_threshold;
  Flag heartbeat_reset = flag();
  Flag heartbeat_stop = flag();
  // Set by the heartbeat task when it gives up on the device, and cleared when a heartbeat starts.
  Flag closed = flag();
  time_sync::TimeSyncLock time_sync_lock;
  Flag auto_sync_stop = flag();
  time_sync::OffsetCell time_offset = std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<rt::JoinHandle<void>> heartbeat_task;
  DisconnectNotifier disconnect_notifier;
  std::optional<rt::JoinHandle<void>> auto_sync_task;
  // Set once an owner has taken the connection over; until then the destructor is responsible for
  // ending the session on the device.
  std::atomic<bool> registered{false};

  Impl(std::optional<rt::Runtime> owned, message::MessageActorHandle a, rt::Handle rt_handle, ConnectOptions o)
      : owned_runtime(std::move(owned)),
        actor(std::move(a)),
        runtime(std::move(rt_handle)),
        options(o),
        heartbeat_threshold(std::make_shared<std::atomic<std::uint32_t>>(o.session_timeout_count)) {}

  // The order matters. Background tasks stop first so that they do not compete with the
  // DISCONNECT, which in turn needs the actor and runtime still alive. The private runtime goes
  // last.
  ~Impl() {
    stop_heartbeat();
    stop_auto_time_sync();
    close_unregistered_session();
    time_offset->store(0);
    stream_manager.reset();
    if (owned_runtime) {
      // Inside a runtime the private one must not be waited for.
      if (rt::Handle::try_current()) std::move(*owned_runtime).shutdown_background();
      owned_runtime.reset();
    }
  }

  // Raises the flag and also aborts, since the task may be waiting on a reply or asleep and would
  // not look at the flag until later. Calling it again is harmless: the handle has already been
  // taken out.
  void stop_heartbeat() {
    heartbeat_stop->store(true);
    if (auto task = std::exchange(heartbeat_task, std::nullopt)) task->abort();
  }

  void stop_auto_time_sync() {
    auto_sync_stop->store(true);
    if (auto task = std::exchange(auto_sync_task, std::nullopt)) task->abort();
  }

  // A session that no owner took over would stay open on the device, which
  // then refuses the next HELLO: say DISCONNECT, waiting one attempt at most.
  void close_unregistered_session() {
    // A closed flag means the heartbeat already gave the link up, so there is nobody to say
    // goodbye to.
    if (registered.load() || closed->load()) return;
    const SessionState s = session->read();
    if (s.state != SessionPhase::Established) return;
    auto frame = disconnect_frame(s.session_id);
    if (!frame) return;
    KIVO_DEBUG(log_target::kDevice, "Releasing unregistered session_id={:#x}: sending DISCONNECT", s.session_id);
    // At least 1 ms, so a configured timeout of 0 still leaves the request a moment to go out.
    const auto limit = std::chrono::milliseconds(std::max<std::uint64_t>(options.per_attempt_timeout_ms(), 1));
    // The outcome is ignored because a destructor has nobody to report to. The local session is
    // reset whether or not the device answered.
    auto sent = detail::block_on<std::optional<detail::RequestOutcome>>(
        runtime, wrap(detail::request_within(actor, std::move(frame).value(), limit)));
    (void)sent;
    session->write([](SessionState& st) { st.reset(); });
  }

  // block_on takes tasks that yield a Result, so the optional, in which empty means timed out, is
  // wrapped as a success value.
  static rt::Task<kivo::Result<std::optional<detail::RequestOutcome>, ClientError>> wrap(
      rt::Task<std::optional<detail::RequestOutcome>> task) {
    auto r = co_await std::move(task);
    co_return kivo::Result<std::optional<detail::RequestOutcome>, ClientError>(std::move(r));
  }
};

// ---------------------------------------------------------------- ProtocolClient

kivo::Result<TimeSyncResult, ClientError> ProtocolClient::sync_time(std::uint32_t session_id) const {
  // The lock is shared with the automatic sync task, so a manual exchange and a periodic one do
  // not overlap while updating the same offset.
  return detail::block_on(runtime, time_sync::locked_exchange(time_sync_lock, actor, time_offset, session_id));
}

// ---------------------------------------------------------------- opening

ProtocolConnection::ProtocolConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProtocolConnection::ProtocolConnection(ProtocolConnection&&) noexcept = default;
ProtocolConnection& ProtocolConnection::operator=(ProtocolConnection&&) noexcept = default;
ProtocolConnection::~ProtocolConnection() = default;

// Only USB and UDP devices can be opened here; the other kinds get an error that names the call to
// use instead.
ProtocolConnection::Opened ProtocolConnection::open(const DiscoveredDevice& device,
                                                    std::optional<ConnectOptions> options) {
  const ConnectOptions o = options.value_or(ConnectOptions{});
  switch (device.kind) {
    case TransportKind::Usb: return connect_usb(device.address, o);
    case TransportKind::Udp: return connect_udp(device.address, device.local_ip, o);
    case TransportKind::Zenoh:
      return kivo::err(
          ClientError::Protocol{"Cannot create protocol connection for Zenoh transport. Use connect_zenoh() instead."});
    case TransportKind::NativeHand: break;
  }
  return kivo::err(ClientError::Protocol{
      "Cannot create protocol connection for NativeHand transport (in-process hand). Use the SDK manager's connect "
      "with the NativeHand target instead."});
}

ProtocolConnection::Opened ProtocolConnection::connect_usb(std::string port_path, ConnectOptions options) {
  return connect(TransportKind::Usb, std::move(port_path), std::nullopt, options);
}

ProtocolConnection::Opened ProtocolConnection::connect_udp(std::string address,
                                                           std::optional<std::string> local_address,
                                                           ConnectOptions options) {
  return connect(TransportKind::Udp, std::move(address), std::move(local_address), options);
}

ProtocolConnection::Opened ProtocolConnection::connect_udp_addr(std::string address, ConnectOptions options) {
  return connect_udp(std::move(address), std::nullopt, options);
}

ProtocolConnection::Opened ProtocolConnection::connect_udp_default(std::string address) {
  return connect_udp(std::move(address), std::nullopt, ConnectOptions{});
}

// Picks a runtime, opens the link on it, then runs DISCOVER and HELLO. If a step fails after
// `conn` exists, returning destroys it, and its destructor cleans up. For example, when HELLO
// succeeds but the time sync inside hello() fails, the session is already Established and
// unregistered, so the destructor sends DISCONNECT.
ProtocolConnection::Opened ProtocolConnection::connect(TransportKind kind, std::string address,
                                                       std::optional<std::string> local_address,
                                                       ConnectOptions options) {
  std::optional<rt::Runtime> owned;
  std::optional<rt::Handle> runtime;
  switch (rt::current_flavor()) {
    case rt::Flavor::CurrentThread: return kivo::err(ClientError::CurrentThreadRuntimeNotSupported{});
    // The caller's runtime is reused, `owned` stays empty, and the connection then depends on that
    // runtime staying alive.
    case rt::Flavor::MultiThread: runtime = rt::Handle::try_current(); break;
    case rt::Flavor::None: break;
  }
  if (!runtime) {
    // One worker: a datagram is read, reassembled and broadcast on it, and a
    // second idle worker would only be woken by every readiness event to
    // poll meanwhile (a thread switch per frame that bought nothing).
    auto built = KIVO_TRY(
        rt::Runtime::multi_thread({.thread_name = "kivo-link", .worker_threads = 1}).map_err([](const auto& e) {
          return ClientError::Protocol{e.message};
        }));
    owned.emplace(std::move(built));
    // The handle is taken before the runtime is moved into Impl.
    runtime = owned->handle();
  }

  const auto config = message::ActorConfig::for_connection(options.request_timeout, options.max_retries);
  auto actor =
      KIVO_TRY(detail::block_on(*runtime, open_link(kind, std::move(address), std::move(local_address), config)));

  ProtocolConnection conn(std::make_unique<Impl>(std::move(owned), std::move(actor), *runtime, options));
  KIVO_TRY(conn.discover());
  KIVO_TRY(conn.hello());
  return conn;
}

// ---------------------------------------------------------------- DISCOVER and HELLO

kivo::Result<DeviceInfo, ClientError> ProtocolConnection::discover() {
  auto frame = KIVO_TRY(build_discover_frame(0, 0).map_err(protocol));
  auto resp = request_blocking(std::move(frame), proto::msg::kDiscoverResp);
  if (!resp) {
    // A timeout during connection setup is reported as ConnectionTimeout, so callers can tell it
    // from a timeout in a later operation.
    if (resp.error().is<ClientError::OperationTimeout>()) return kivo::err(ClientError::ConnectionTimeout{});
    return kivo::err(std::move(resp).error());
  }
  auto prefix = proto::parse_status_prefix(resp->payload());
  if (!prefix) return kivo::err(protocol(ProtocolError::DeserializeError{}));
  // Checked before the body is decoded, so that a refusal is reported by its status and not as a
  // malformed reply.
  if (prefix->status != 0) return kivo::err(ClientError::from_status(prefix->status));
  auto body = proto::decode_response_body<proto::DiscoverRespBody>(resp->payload());
  if (!body) return kivo::err(protocol(ProtocolError::DeserializeError{}));

  DeviceInfo info = device_info_from(*body);
  impl_->device_info = info;
  impl_->session->write([&](SessionState& s) {
    s.state = SessionPhase::Discovered;
    s.discover_info = DiscoverInfo{prefix->status, prefix->protocol_version, *body};
  });
  if (!info.ip_address) {
    KIVO_INFO(log_target::kDevice, "Discovered device: {} (USB, FW: {})", info.serial_number, info.firmware_version);
  } else {
    KIVO_INFO(log_target::kDevice, "Discovered device: {} (IP: {}:{}, FW: {})", info.serial_number, *info.ip_address,
              info.port, info.firmware_version);
  }
  return info;
}

// Opens the session and starts everything that depends on it. Does nothing if the session is
// already Established. The session must be written before sync_time, which reads the id from it,
// and streams and heartbeat start only after the clock has been synchronized.
kivo::Result<kivo::Unit, ClientError> ProtocolConnection::hello() {
  Impl& c = *impl_;
  if (c.session->read().state == SessionPhase::Established) return kivo::Unit{};

  auto frame = build_body_frame(
      proto::msg::kHello, 0, 0, 0,
      proto::HelloReqBody{proto::kBodyVersion, c.options.heartbeat_interval_ms, c.options.session_timeout_count});
  if (!frame) return kivo::err(protocol(ProtocolError::SerializeError{}));
  // Snapshot for telling below whether the actor had to resend this HELLO.
  const std::uint64_t retries_before = c.actor.stats().retries.load();
  auto resp = request_blocking(std::move(frame).value(), proto::msg::kHelloResp);
  if (!resp) {
    if (resp.error().is<ClientError::OperationTimeout>()) return kivo::err(ClientError::ConnectionTimeout{});
    return kivo::err(std::move(resp).error());
  }
  auto prefix = proto::parse_status_prefix(resp->payload());
  if (!prefix) return kivo::err(protocol(ProtocolError::DeserializeError{}));
  if (prefix->status != 0) {
    // If the count rose, say from 4 to 5, the device most likely accepted the first HELLO and is
    // refusing our own repeat, so this is a lost reply. With no retry the session belongs to
    // someone else, and the status is passed on as it is.
    if (kivo_core::status_from_u16(prefix->status) == kivo_core::StatusCode::SessionAlreadyExists &&
        c.actor.stats().retries.load() > retries_before) {
      KIVO_WARN(log_target::kDevice,
                "HELLO retransmission rejected with SessionAlreadyExists; the first HELLO_RESP was lost, reporting "
                "connection timeout");
      return kivo::err(ClientError::ConnectionTimeout{});
    }
    return kivo::err(ClientError::from_status(prefix->status));
  }
  const std::uint8_t device_version = prefix->protocol_version;
  // The major version is the high four bits, and only it must agree: 0x12 and 0x1F are compatible,
  // 0x12 and 0x21 are not.
  if ((device_version >> 4) != (kSdkProtocolVersion >> 4)) {
    KIVO_WARN(
        log_target::kDevice,
        "HELLO response rejected: incompatible protocol version, device=0x{:02X} (major={}), sdk=0x{:02X} (major={})",
        device_version, device_version >> 4, kSdkProtocolVersion, kSdkProtocolVersion >> 4);
    return kivo::err(protocol(ProtocolError::IncompatibleVersion{device_version, kSdkProtocolVersion}));
  }
  auto body = proto::decode_response_body<proto::HelloRespBody>(resp->payload());
  if (!body) return kivo::err(protocol(ProtocolError::DeserializeError{}));

  const std::uint32_t session_id = body->session_id;
  // From here on the session counts as open, and dropping the connection will send DISCONNECT. The
  // interval and timeout count stored are those the device answered with, not those requested.
  c.session->write([&](SessionState& s) {
    s.state = SessionPhase::Established;
    s.session_id = session_id;
    s.heartbeat_interval_ms = body->heartbeat_interval_ms;
    s.session_timeout_count = body->session_timeout_count;
    s.established_at_ms = wall_clock_ms();
  });
  KIVO_DEBUG(log_target::kDevice, "Connected: session_id={:#x}", session_id);

  const auto synced = KIVO_TRY(sync_time());
  KIVO_DEBUG(log_target::kDevice, "Time synchronized: offset={}us rtt={}us", synced.offset_us, synced.rtt_us);

  c.stream_manager = stream::StreamManager::start(c.actor, session_id, c.runtime);
  start_heartbeat();

  // Ends any earlier task before the shared stop flag is lowered; otherwise the old task could
  // carry on beside the new one.
  stop_auto_time_sync();
  if (c.options.auto_time_sync_interval) {
    c.auto_sync_stop->store(false);
    // Captures the session cell, not the connection, and reads the id on each call, so the task
    // follows the current session.
    std::function<std::uint32_t()> current_id = [session = c.session] {
      return session->read([](const SessionState& s) { return s.session_id; });
    };
    c.auto_sync_task = detail::spawn_here_or(
        c.runtime,
        time_sync::auto_sync_task(std::chrono::duration_cast<rt::Duration>(*c.options.auto_time_sync_interval),
                                  c.auto_sync_stop, c.time_sync_lock, std::move(current_id), c.time_offset, c.actor));
  } else {
    KIVO_INFO(log_target::kDevice, "Auto time-sync disabled by ConnectOptions (auto_time_sync_interval = None)");
  }
  return kivo::Unit{};
}

// Waits for one reply and checks its type. A reply of another type becomes UnexpectedResponse, so
// callers may decode the payload without checking again.
kivo::Result<proto::WireFrame, ClientError> ProtocolConnection::request_blocking(proto::WireFrame request,
                                                                                 std::uint8_t expected) const {
  auto resp = KIVO_TRY(detail::block_on(impl_->runtime, impl_->actor.request_frame(std::move(request))));
  if (resp.header.msg_type != expected) {
    return kivo::err(protocol(ProtocolError::UnexpectedResponse{expected, resp.header.msg_type}));
  }
  return resp;
}

// ---------------------------------------------------------------- state

std::optional<std::uint32_t> ProtocolConnection::session_id() const {
  const SessionState s = impl_->session->read();
  if (s.state != SessionPhase::Established) return std::nullopt;
  return s.session_id;
}

// Both conditions are needed: on giving up, the heartbeat raises `closed` before it resets the
// session, and in between the phase still reads Established.
bool ProtocolConnection::is_connected() const {
  return impl_->session->read().state == SessionPhase::Established && !impl_->closed->load();
}

// The copy shares the actor, session and offset with this connection, so changes made through
// either are seen by both. stream_manager is empty until hello() has finished.
ProtocolClient ProtocolConnection::client() const {
  const Impl& c = *impl_;
  return ProtocolClient{c.actor, c.runtime, c.stream_manager, c.session, c.time_sync_lock, c.time_offset};
}

message::MessageActorHandle ProtocolConnection::actor_handle() const { return impl_->actor; }
std::optional<DeviceInfo> ProtocolConnection::device_info() const { return impl_->device_info; }
const ConnectOptions& ProtocolConnection::options() const noexcept { return impl_->options; }
std::optional<stream::StreamManager> ProtocolConnection::stream_manager() const { return impl_->stream_manager; }
SessionState ProtocolConnection::session_state() const { return impl_->session->read(); }

// ---------------------------------------------------------------- background tasks

void ProtocolConnection::start_heartbeat() {
  Impl& c = *impl_;
  c.stop_heartbeat();
  const SessionState s = c.session->read();
  c.heartbeat_stop->store(false);
  c.closed->store(false);
  detail::HeartbeatContext ctx{c.actor,
                               c.heartbeat_stop,
                               c.heartbeat_reset,
                               c.closed,
                               c.session,
                               c.heartbeat_threshold,
                               c.disconnect_notifier,
                               s.session_id,
                               s.heartbeat_interval_ms};
  c.heartbeat_task = detail::spawn_here_or(c.runtime, detail::heartbeat_task(std::move(ctx)));
}

void ProtocolConnection::stop_heartbeat() { impl_->stop_heartbeat(); }
void ProtocolConnection::stop_auto_time_sync() { impl_->stop_auto_time_sync(); }

void ProtocolConnection::set_session_timeout_count(std::uint32_t count) {
  impl_->heartbeat_threshold->store(count);
  // Discards failures counted under the old limit. With 3 failures so far, lowering the limit from
  // 5 to 2 would otherwise end the link at the next check.
  impl_->heartbeat_reset->store(true);
}

kivo::Result<TimeSyncResult, ClientError> ProtocolConnection::sync_time() const {
  const std::uint32_t session_id = impl_->session->read().session_id;
  // An id of 0 stands for no session, so nothing is sent.
  if (session_id == 0) return kivo::err(ClientError::Disconnected{});
  return client().sync_time(session_id);
}

// The running task holds its own copy of the notifier, so it is restarted to pick up the new one.
// A heartbeat that was stopped on purpose has no task handle and is not revived.
void ProtocolConnection::set_disconnect_notifier(DisconnectNotifier notifier) {
  impl_->disconnect_notifier = std::move(notifier);
  if (impl_->session->read().state == SessionPhase::Established && impl_->heartbeat_task) start_heartbeat();
}

void ProtocolConnection::mark_registered() noexcept { impl_->registered.store(true); }

// ---------------------------------------------------------------- closing

ProtocolClient ProtocolConnection::prepare_disconnect() {
  impl_->stop_heartbeat();
  impl_->stop_auto_time_sync();
  impl_->time_offset->store(0);
  return client();
}

// Works on the client alone. Streams are cancelled first, while the session is still open. An
// error in that step or in building the frame returns early; after that, a failed exchange no
// longer stops the close.
kivo::Result<kivo::Unit, ClientError> ProtocolConnection::disconnect(ProtocolClient client) {
  if (client.stream_manager) {
    KIVO_TRY(detail::block_on(client.runtime, cancel_streams(*client.stream_manager)));
  }

  const SessionState s = client.session->read();
  if (s.state == SessionPhase::Established) {
    auto frame = KIVO_TRY(disconnect_frame(s.session_id).map_err(protocol));
    // Leaving Established before the request makes is_connected and session_id report no session
    // while the device is still answering.
    client.session->write([](SessionState& st) { st.state = SessionPhase::Disconnecting; });
    // A missing or unreadable reply is tolerated: the session is reset and the actor shut down
    // either way.
    auto resp = detail::block_on(client.runtime, client.actor.request_frame(std::move(frame)));
    if (resp) {
      if (auto prefix = proto::parse_status_prefix(resp->payload())) {
        KIVO_INFO(log_target::kDevice, "Disconnected: status={}", prefix->status);
      }
    }
  }

  client.session->write([](SessionState& st) { st.reset(); });
  auto stopped = detail::block_on(client.runtime, shut_down(client.actor));
  (void)stopped;
  return kivo::Unit{};
}

}  // namespace kivo_client::device
