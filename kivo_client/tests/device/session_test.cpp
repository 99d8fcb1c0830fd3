// The native session against the device emulator (UDP and the pty) and a
// scripted device: connecting, DISCOVER and HELLO answers, the heartbeat,
// disconnecting, and releasing a session nobody took over.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <condition_variable>

#include "kivo_client/device/connection.hpp"
#include "kivo_client/frames.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/client/session_test_util.hpp"
#include "kivo_testing/result.hpp"

namespace kivo_client::device {
namespace {

using namespace std::chrono_literals;
using kivo::log::Level;
namespace sim = kivo_devsim;
namespace msg = kivo_core::proto::msg;
namespace rt = kivo::rt;
using testing::ScriptedDevice;
using testing::short_options;
using testing::wait_until;

// Collects the reasons the heartbeat gave the session up with.
struct NotifierProbe {
  // Guards reasons and at, since the callback comes from the heartbeat and not from the test
  // thread.
  std::mutex m;
  std::condition_variable cv;
  std::vector<DisconnectReason> reasons;
  // Time of the latest call. The silence test reads it after wait() has returned, to measure how
  // long giving up took.
  std::chrono::steady_clock::time_point at;

  // Stores each reason instead of overwriting one, so count() can show that a session was given up
  // exactly once.
  DisconnectNotifier notifier() {
    return std::make_shared<const std::function<void(DisconnectReason)>>([this](DisconnectReason r) {
      std::lock_guard lk(m);
      reasons.push_back(r);
      at = std::chrono::steady_clock::now();
      cv.notify_all();
    });
  }
  // Returns at once if a reason came in before the call, and nullopt when the limit passes without
  // one. The reason is not removed, so a second wait gives the same one.
  std::optional<DisconnectReason> wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(m);
    cv.wait_for(lk, limit, [&] { return !reasons.empty(); });
    if (reasons.empty()) return std::nullopt;
    return reasons.front();
  }
  std::size_t count() {
    std::lock_guard lk(m);
    return reasons.size();
  }
};

class SessionTest : public ::testing::Test {
 protected:
  // May be called again within a test: the new emulator is started first, then the assignment
  // destroys the old one with its faults, sessions and frame record.
  void start(sim::Options o = testing::emulator_options()) {
    device_ = testing::start_emulator(std::move(o));
    ASSERT_TRUE(device_);
  }
  // Uses EXPECT because ASSERT returns without a value and cannot be used in a function that
  // returns something.
  ProtocolConnection connect(ConnectOptions o = short_options()) {
    auto c = ProtocolConnection::connect_udp_addr(device_->udp_endpoint(), o);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
    return std::move(c).value();
  }
  // Counts frames of a type as the device received them, so a test can tell what was really sent
  // from what the client reports.
  std::size_t rx(std::uint8_t type) const { return device_->count(sim::is_rx(type)); }
  // Installing a notifier restarts the heartbeat task; a fault must hit an
  // answer the new task waits for, so let it finish two rounds first.
  void settle_heartbeat() {
    // Counts on from the present total, because answers to the earlier heartbeat task are already
    // in it.
    const std::size_t seen = device_->count(sim::is_tx(msg::kHeartbeatResp));
    ASSERT_TRUE(device_->wait_count(sim::is_tx(msg::kHeartbeatResp), seen + 2, 5s));
  }

  // Declared before device_, so it is destroyed after it and still captures while the emulator
  // shuts down.
  kivo::log::ScopedCapture log_{Level::Trace};
  std::unique_ptr<sim::Device> device_;
};

// ---- options ---------------------------------------------------------------------------

TEST(ConnectOptionsTest, AutoTimeSyncIntervalRules) {
  struct Case {
    std::optional<std::chrono::nanoseconds> interval;
    std::optional<std::string> refused;
    std::optional<std::string> warning;
  };
  // Both limits are inclusive: 100ms is accepted and 3600s passes without a warning, while one
  // nanosecond more warns and is printed with nine decimals. Zero is also below 100ms but gets its
  // own message, so it is tested first.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {0ns, "Invalid configuration: auto_time_sync_interval cannot be zero; use None to disable", std::nullopt},
      {99ms, "Invalid configuration: auto_time_sync_interval must be >= 100ms", std::nullopt},
      {100ms, std::nullopt, std::nullopt},
      {3600s, std::nullopt, std::nullopt},
      {3600s + 1ns, std::nullopt,
       "auto_time_sync_interval = 3600.000000001s, > 1h. Device clock may drift noticeably between syncs."},
      {5400s, std::nullopt, "auto_time_sync_interval = 5400s, > 1h. Device clock may drift noticeably between syncs."},
  };
  for (const auto& c : cases) {
    // One capture per case, so that an empty log below speaks for this call alone.
    kivo::log::ScopedCapture log(Level::Warn);
    auto r = ConnectOptions{}.with_auto_time_sync_interval(c.interval);
    const auto label = c.interval ? std::to_string(c.interval->count()) + "ns" : std::string("none");
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_TRUE(r.error().is<ClientError::InvalidConfig>()) << label;
      EXPECT_EQ(r.error().to_string(), *c.refused) << label;
    } else {
      ASSERT_TRUE(r.ok()) << label;
      // A warning does not alter the value: 5400s is stored as given, not cut down to an hour.
      EXPECT_EQ(r->auto_time_sync_interval, c.interval) << label;
    }
    if (c.warning) EXPECT_TRUE(log->contains(Level::Warn, log_target::kDevice, *c.warning)) << label;
    else EXPECT_TRUE(log->lines().empty()) << label;
  }
}

TEST(ConnectOptionsTest, DefaultsAndPerAttemptTimeout) {
  const ConnectOptions d;
  EXPECT_EQ(d.auto_time_sync_interval, std::chrono::nanoseconds(30s));
  EXPECT_EQ(d.request_timeout, 3500u);
  EXPECT_EQ(d.max_retries, 3u);
  EXPECT_EQ(d.heartbeat_interval_ms, 1000);
  EXPECT_EQ(d.session_timeout_count, 3);
  // The request timeout is shared by the first attempt and its retries: 3500 / (3 + 1) = 875.
  EXPECT_EQ(d.per_attempt_timeout_ms(), 875u);
  ConnectOptions single;
  single.request_timeout = 1000;
  single.max_retries = 0;
  // Without retries the single attempt gets all of it: 1000 / (0 + 1) = 1000.
  EXPECT_EQ(single.per_attempt_timeout_ms(), 1000u);
  EXPECT_EQ(to_string(DisconnectReason::UserInitiated), "user initiated");
  EXPECT_EQ(to_string(DisconnectReason::HeartbeatTimeout), "heartbeat timeout");
  EXPECT_EQ(to_string(DisconnectReason::TransportError), "transport error");
  EXPECT_EQ(to_string(DisconnectReason::SessionInvalid), "session invalid");
}

TEST(DeviceInfoTest, SerialNumberAndAddress) {
  kivo_core::proto::DiscoverRespBody b{};
  b.model = 0x0102;
  b.port = 50001;
  b.fw_version = {2, 3, 4};
  const std::string sn = "ABCD";  // then twelve NUL bytes
  std::copy(sn.begin(), sn.end(), b.serial_number.begin());
  auto info = device_info_from(b);
  // The padding is cut off; otherwise the string would hold sixteen characters and differ from
  // "ABCD".
  EXPECT_EQ(info.serial_number, "ABCD");
  EXPECT_EQ(info.firmware_version, "2.3.4");
  EXPECT_EQ(info.protocol, "kivo-proto");
  EXPECT_EQ(info.ip_address, std::nullopt);
  EXPECT_EQ(info.model, 0x0102);
  EXPECT_EQ(info.port, 50001);
  b.ip = {10, 0, 0, 7};
  EXPECT_EQ(device_info_from(b).ip_address, "10.0.0.7");
}

// ---- opening -----------------------------------------------------------------------------

TEST_F(SessionTest, ConnectsOverUdpAndPtyWithInfoLines) {
  start();
  // Both links lead to the same emulator, so each round has to leave it without a session for the
  // next.
  for (const bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "pty" : "udp");
    // log_ lives for the whole test; without clearing it, lines of the UDP round could satisfy the
    // checks of the pty round.
    log_.sink().clear();
    auto opened = serial ? ProtocolConnection::connect_usb(device_->pty_path(), short_options())
                         : ProtocolConnection::connect_udp(device_->udp_endpoint(), std::nullopt, short_options());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    ProtocolConnection conn = std::move(opened).value();

    const auto info = conn.device_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serial_number, "EXDEV0000000001");
    EXPECT_EQ(info->firmware_version, "1.0.0");
    EXPECT_EQ(info->model, 254);
    const std::string line =
        serial ? "Discovered device: EXDEV0000000001 (USB, FW: 1.0.0)"
               : fmt::format("Discovered device: EXDEV0000000001 (IP: 127.0.0.1:{}, FW: 1.0.0)", device_->udp_port());
    EXPECT_TRUE(log_->contains(Level::Info, log_target::kDevice, line)) << line;
    // Confirms that short_options() leaves the periodic time sync off.
    EXPECT_TRUE(log_->contains(Level::Info, log_target::kDevice,
                               "Auto time-sync disabled by ConnectOptions (auto_time_sync_interval = None)"));

    // The emulator's own record shows what arrived with HELLO, so link, timings and session id are
    // compared with the far end and not with the client's copy.
    const auto session = device_->session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->link, serial ? sim::LinkKind::Pty : sim::LinkKind::Udp);
    EXPECT_EQ(session->heartbeat_interval_ms, 200);
    EXPECT_EQ(session->session_timeout_count, 3);
    EXPECT_EQ(conn.session_id(), session->session_id);
    EXPECT_TRUE(log_->contains(Level::Debug, log_target::kDevice,
                               fmt::format("Connected: session_id={:#x}", session->session_id)));
    EXPECT_TRUE(conn.is_connected());
    const auto state = conn.session_state();
    EXPECT_EQ(state.state, SessionPhase::Established);
    ASSERT_TRUE(state.discover_info);
    EXPECT_EQ(state.discover_info->protocol_version, 0x01);
    EXPECT_GT(state.established_at_ms, 0u);
    EXPECT_EQ(conn.actor_handle().config().base_delay_ms, 100u);  // 400 / (3 + 1)

    // HELLO on an established session sends nothing.
    const std::size_t hellos = rx(msg::kHello);
    EXPECT_TRUE(conn.hello().ok());
    EXPECT_EQ(rx(msg::kHello), hellos);

    // Closing takes two steps: prepare_disconnect() on the connection, then the static
    // disconnect() on what it returned.
    ASSERT_TRUE(ProtocolConnection::disconnect(conn.prepare_disconnect()).ok());
    EXPECT_FALSE(device_->session());
  }
}

TEST_F(SessionTest, OpenRefusesZenohAndNativeHandWithoutTouchingATransport) {
  // start() is not called, so there is no emulator; the kind of the record alone leads to the
  // refusal.
  DiscoveredDevice zenoh = DiscoveredDevice::zenoh_by_liveliness("SN_1");
  auto z = ProtocolConnection::open(zenoh);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error(), ClientError(ClientError::Protocol{
                           "Cannot create protocol connection for Zenoh transport. Use connect_zenoh() instead."}));
  DiscoveredDevice hand;
  hand.kind = TransportKind::NativeHand;
  auto h = ProtocolConnection::open(hand);
  ASSERT_FALSE(h.ok());
  ASSERT_TRUE(h.error().is<ClientError::Protocol>());
  // For the hand, two fragments of the message are checked and the wording around them is left
  // open.
  const auto& t = h.error().get_if<ClientError::Protocol>()->message;
  EXPECT_NE(t.find("in-process hand"), std::string::npos) << t;
  EXPECT_NE(t.find("NativeHand target"), std::string::npos) << t;
}

TEST_F(SessionTest, OpenByDiscoveredRecord) {
  start();
  // open() picks the way to connect from the record, here a UDP one, so the caller names no
  // transport.
  auto opened = ProtocolConnection::open(DiscoveredDevice::udp(device_->udp_endpoint(), "127.0.0.1"), short_options());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_TRUE(opened->is_connected());
}

TEST_F(SessionTest, HelloLostReplyIsAConnectionTimeout) {
  start();
  // The device accepts the first HELLO and creates the session, but its answer is lost. The client
  // sends HELLO again and is told that a session exists. Since that session comes from its own
  // first try, the result is a timeout, not a server error.
  device_->add_fault({sim::FaultKind::Drop, msg::kHelloResp, 1});
  auto c = ProtocolConnection::connect_udp_addr(device_->udp_endpoint(), short_options());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), ClientError(ClientError::ConnectionTimeout{}));
  EXPECT_TRUE(log_->contains(Level::Warn, log_target::kDevice,
                             "HELLO retransmission rejected with SessionAlreadyExists; the first HELLO_RESP was lost, "
                             "reporting connection timeout"));
  const auto hellos = device_->frames(sim::is_rx(msg::kHello));
  // Exactly two: the rejection of the repeated HELLO ends the attempt, with no further retries.
  ASSERT_EQ(hellos.size(), 2u);
  // The flag marks the second frame as a repeat of the first and not as a new request.
  EXPECT_TRUE(hellos[1].retransmission());
}

TEST_F(SessionTest, ConnectFailuresByTheDevicesAnswer) {
  using kivo_core::StatusCode;
  struct Case {
    const char* name;
    std::optional<sim::FaultRule> fault;  // none: the device stays silent
    ClientError error;
  };
  auto server_error = [](StatusCode s) { return ClientError::from_protocol_error(ProtocolError::ServerError{s}); };
  // Status 19 on the first HELLO is passed on as a server error, unlike in the lost-reply test,
  // where it answers a retransmission. The damaged answer ends as a timeout, just like silence.
  const Case cases[] = {
      {"DISCOVER unanswered", std::nullopt, ClientError(ClientError::ConnectionTimeout{})},
      // A damaged answer is no answer.
      {"DISCOVER answer damaged", sim::FaultRule{sim::FaultKind::BadCrc, msg::kDiscoverResp, 1, 0},
       ClientError(ClientError::ConnectionTimeout{})},
      {"HELLO status 19", sim::FaultRule{sim::FaultKind::Status, msg::kHelloResp, 1, 19},
       server_error(StatusCode::SessionAlreadyExists)},
      {"HELLO status 11", sim::FaultRule{sim::FaultKind::Status, msg::kHelloResp, 1, 11},
       server_error(StatusCode::SessionLimitExceeded)},
      {"HELLO status 30", sim::FaultRule{sim::FaultKind::Status, msg::kHelloResp, 1, 30},
       server_error(StatusCode::InternalError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emulator for each case, because go_silent() and unused faults would carry over to the
    // next one.
    start();
    if (c.fault) device_->add_fault(*c.fault);
    else device_->go_silent();
    auto conn = ProtocolConnection::connect_udp_addr(device_->udp_endpoint(), short_options());
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), c.error);
    // DISCOVER is not retransmitted: one frame, answered or not.
    EXPECT_EQ(device_->frames(sim::is_rx(msg::kDiscover)).size(), 1u);
  }
}

TEST(ScriptedSessionTest, DeviceProtocolVersionMajorMustBeZero) {
  // The major version is the high nibble: 0x0F is 0.15 and is accepted, 0x10 is 1.0 and is
  // refused.
  for (const std::uint8_t version : {std::uint8_t{0x0F}, std::uint8_t{0x10}}) {
    SCOPED_TRACE(version);
    kivo::log::ScopedCapture log(Level::Warn);
    // The script sees each request first. Returning nullopt leaves the frame to the scripted
    // device's standard answer, so only HELLO is replaced here.
    ScriptedDevice dev([version](const kivo_core::proto::WireFrame& f) -> std::optional<std::vector<testing::Bytes>> {
      if (f.header.msg_type != msg::kHello) return std::nullopt;
      return std::vector<testing::Bytes>{testing::answer(
          f.header, 0, testing::postcard(kivo_core::proto::HelloRespBody{ScriptedDevice::kSessionId, 200, 3, 0}),
          version)};
    });
    auto c = ProtocolConnection::connect_udp_addr(dev.endpoint(), short_options());
    if (version == 0x0F) {
      ASSERT_TRUE(c.ok()) << c.error().to_string();
      EXPECT_EQ(c->session_id(), ScriptedDevice::kSessionId);
      // The accepted version is done at this point; what follows concerns the refusal.
      continue;
    }
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), ClientError::from_protocol_error(ProtocolError::IncompatibleVersion{0x10, 0x01}));
    EXPECT_TRUE(log->contains(Level::Warn, log_target::kDevice,
                              "HELLO response rejected: incompatible protocol version, device=0x10 (major=1), "
                              "sdk=0x01 (major=0)"));
    // The version is checked before the time sync that connecting otherwise performs, so a refused
    // device is not sent one.
    EXPECT_EQ(dev.count(msg::kTimeSync), 0u);
  }
}

TEST(ScriptedSessionTest, DiscoverReplyWithoutAddressUsesTheUsbLine) {
  kivo::log::ScopedCapture log(Level::Info);
  ScriptedDevice dev([](const kivo_core::proto::WireFrame& f) -> std::optional<std::vector<testing::Bytes>> {
    if (f.header.msg_type != msg::kDiscover) return std::nullopt;
    // Value-initialised, so the answer carries no address. That alone selects the "USB" wording
    // below, although the link is UDP: the line follows the answer, not the transport.
    kivo_core::proto::DiscoverRespBody b{};
    b.fw_version = {4, 5, 6};
    const std::string sn = "WXYZ";
    std::copy(sn.begin(), sn.end(), b.serial_number.begin());
    return std::vector<testing::Bytes>{testing::answer(f.header, 0, testing::postcard(b))};
  });
  auto c = ProtocolConnection::connect_udp_addr(dev.endpoint(), short_options());
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->device_info()->ip_address, std::nullopt);
  EXPECT_TRUE(log->contains(Level::Info, log_target::kDevice, "Discovered device: WXYZ (USB, FW: 4.5.6)"));
}

TEST(ScriptedSessionTest, ShortOrUndecodableAnswers) {
  struct Case {
    std::uint8_t type;
    testing::Bytes payload_after_status;
    // True sends a payload of two bytes, too short for the status prefix. False sends status 0
    // followed by a body that cannot be decoded.
    bool short_prefix;
  };
  // The bodies {1, 2} and {5} end before the fields of a DISCOVER or HELLO answer are complete, so
  // decoding runs out of bytes.
  for (const Case& c : {Case{msg::kDiscover, {}, true}, Case{msg::kDiscover, {1, 2}, false},
                        Case{msg::kHello, {}, true}, Case{msg::kHello, {5}, false}}) {
    SCOPED_TRACE(fmt::format("type 0x{:02X}, short prefix {}", c.type, c.short_prefix));
    ScriptedDevice dev([c](const kivo_core::proto::WireFrame& f) -> std::optional<std::vector<testing::Bytes>> {
      if (f.header.msg_type != c.type) return std::nullopt;
      if (!c.short_prefix) return std::vector<testing::Bytes>{testing::answer(f.header, 0, c.payload_after_status)};
      // Assembled by hand to leave out the full status prefix. The type one above the request and
      // the same sequence number make it count as the answer.
      kivo_core::proto::WireFrame r(
          kivo_core::proto::WireHeader::make(static_cast<std::uint8_t>(c.type + 1), 0, f.header.seq, 0));
      (void)r.set_payload(std::vector<std::uint8_t>{0, 0});
      testing::Bytes out(22);
      (void)r.encode(out);
      return std::vector<testing::Bytes>{out};
    });
    auto conn = ProtocolConnection::connect_udp_addr(dev.endpoint(), short_options());
    ASSERT_FALSE(conn.ok());
    // All four cases give the same error: a truncated answer is neither waited out as a timeout
    // nor accepted with default values.
    EXPECT_EQ(conn.error(), ClientError::from_protocol_error(ProtocolError::DeserializeError{}));
  }
}

TEST(RuntimeRuleTest, RefusedOnASingleThreadedRuntime) {
  auto runtime = rt::Runtime::current_thread("single").value();
  struct Body {
    static rt::Task<bool> run() {
      // No device is started for this test; the refusal depends on the runtime the call is made
      // from.
      auto c = ProtocolConnection::connect_udp_default("127.0.0.1:9");
      co_return !c.ok() && c.error() == ClientError(ClientError::CurrentThreadRuntimeNotSupported{});
    }
  };
  // The outer result belongs to block_on; the bool inside tells whether the expected error came
  // back.
  auto refused = runtime.block_on(Body::run());
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(*refused);
}

TEST_F(SessionTest, WorksFromAWorkerOfAMultiThreadedRuntime) {
  start();
  // With one worker, the blocking connect inside the task occupies the only one this runtime has.
  auto runtime = rt::Runtime::multi_thread({.thread_name = "sess-mt", .worker_threads = 1}).value();
  struct Body {
    // The endpoint is taken by value, so the coroutine frame owns its copy. Failures come back as
    // text naming the step, because ASSERT expands to a plain return, which a coroutine does not
    // allow.
    static rt::Task<std::string> run(std::string endpoint) {
      auto c = ProtocolConnection::connect_udp_addr(endpoint, short_options());
      if (!c) co_return "connect: " + c.error().to_string();
      auto synced = c->sync_time();
      if (!synced) co_return "sync: " + synced.error().to_string();
      auto closed = ProtocolConnection::disconnect(c->prepare_disconnect());
      if (!closed) co_return "disconnect: " + closed.error().to_string();
      co_return "";
    }
  };
  auto task = runtime.spawn(Body::run(device_->udp_endpoint()));
  auto joined = rt::wait_blocking(task);
  ASSERT_TRUE(joined.ok());
  // Two layers: waiting for the task succeeded above, and here the task itself ended with a value.
  ASSERT_TRUE(joined->ok());
  EXPECT_EQ(joined->value(), "");
  EXPECT_EQ(rx(msg::kDisconnect), 1u);
}

// ---- heartbeat ---------------------------------------------------------------------------

TEST_F(SessionTest, SessionExpiredGivesTheSessionUpAtOnce) {
  start();
  ProtocolConnection conn = connect();
  NotifierProbe probe;
  conn.set_disconnect_notifier(probe.notifier());
  settle_heartbeat();
  // One answer with status 7 is enough to end the session. Compare status 12 in
  // OneFailedHeartbeatDoesNotDisconnect, after which the session goes on.
  device_->add_fault({sim::FaultKind::Status, msg::kHeartbeatResp, 1, 7});
  EXPECT_EQ(probe.wait(5s), DisconnectReason::SessionInvalid);
  EXPECT_TRUE(log_->contains(Level::Warn, log_target::kDevice, "Heartbeat rejected: status=Session expired (0x0007)"));
  EXPECT_TRUE(log_->contains(Level::Error, log_target::kDevice,
                             "Session invalid (Session expired), disconnecting device immediately"));
  // No timeout line appears, so giving up did not go through the count of missed heartbeats.
  EXPECT_EQ(log_->count_containing(Level::Warn, log_target::kDevice, "Heartbeat timeout ("), 0u);
  // The notifier may run before the task logs its end, so this line is polled for instead of
  // checked once.
  EXPECT_TRUE(wait_until([&] { return log_->contains(Level::Debug, log_target::kDevice, "Heartbeat task stopped"); }));
  EXPECT_FALSE(conn.is_connected());
  EXPECT_EQ(conn.session_id(), std::nullopt);
  EXPECT_EQ(conn.session_state().state, SessionPhase::Idle);
  // Later calls are refused as Disconnected, the same error as after an ordinary disconnect.
  EXPECT_EQ(kivo_testing::error_of(conn.sync_time()), ClientError(ClientError::Disconnected{}));
  EXPECT_EQ(probe.count(), 1u);

  // Closing what is left sends nothing to the device and succeeds.
  ASSERT_TRUE(ProtocolConnection::disconnect(conn.prepare_disconnect()).ok());
  EXPECT_EQ(rx(msg::kDisconnect), 0u);
  EXPECT_EQ(rx(msg::kCancel), 0u);
}

TEST_F(SessionTest, SilenceGivesUpAfterThreeMissedHeartbeatsWithDefaultTimings) {
  start();
  ConnectOptions o;
  // Everything else keeps its default, a period of 1000 ms and three misses; without time syncs
  // the heartbeat is the only periodic traffic left.
  o.auto_time_sync_interval.reset();
  ProtocolConnection conn = connect(o);
  NotifierProbe probe;
  conn.set_disconnect_notifier(probe.notifier());
  // Starts measuring from a running heartbeat, so the time to the first one is not included.
  ASSERT_TRUE(device_->wait_count(sim::is_rx(msg::kHeartbeat), 1, 3s));
  // Taken just before the device falls silent, so the measured time cannot come out shorter than
  // the silence.
  const auto silent_at = std::chrono::steady_clock::now();
  device_->go_silent();
  EXPECT_EQ(probe.wait(10s), DisconnectReason::HeartbeatTimeout);
  const auto took = probe.at - silent_at;
  EXPECT_GE(took, 2500ms);  // three periods, less the part of the first already gone
  EXPECT_LE(took, 6000ms);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(log_->contains(Level::Warn, log_target::kDevice, fmt::format("Heartbeat timeout ({}/3)", i))) << i;
  }
  EXPECT_TRUE(log_->contains(Level::Error, log_target::kDevice,
                             "Heartbeat timeout: 3 consecutive failures, disconnecting device"));
  EXPECT_FALSE(conn.is_connected());
  // The actor was shut down with the session.
  auto get = build_request_frame(0, 0, 1, 4);
  ASSERT_TRUE(get.ok());
  // Refused as Disconnected, not as a timeout: with the actor gone, nothing waits for an answer.
  EXPECT_EQ(kivo_testing::error_of(conn.request_blocking(std::move(get).value(), msg::kGetResp)),
            ClientError(ClientError::Disconnected{}));
}

TEST_F(SessionTest, OneFailedHeartbeatDoesNotDisconnect) {
  struct Case {
    sim::FaultRule fault;
    std::string line;
  };
  // One case for each way to fail, a missing answer and an answer with a bad status. Status 12 is
  // logged as a rejection but, unlike status 7, does not end the session.
  const Case cases[] = {
      {{sim::FaultKind::Drop, msg::kHeartbeatResp, 1}, "Heartbeat timeout (1/3)"},
      {{sim::FaultKind::Status, msg::kHeartbeatResp, 1, 12}, "Heartbeat rejected: status=Device busy (0x000C)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    start();
    // The log outlives the case, and a line left from the previous round would end the wait below
    // too early.
    log_.sink().clear();
    ProtocolConnection conn = connect();
    NotifierProbe probe;
    conn.set_disconnect_notifier(probe.notifier());
    settle_heartbeat();
    device_->add_fault(c.fault);
    ASSERT_TRUE(wait_until([&] { return log_->contains(Level::Warn, log_target::kDevice, c.line); }));
    // Counted after the warning has appeared, so the three further heartbeats are known to follow
    // the failure.
    const std::size_t seen = rx(msg::kHeartbeat);
    ASSERT_TRUE(device_->wait_count(sim::is_rx(msg::kHeartbeat), seen + 3, 5s));
    EXPECT_TRUE(conn.is_connected());
    EXPECT_EQ(probe.count(), 0u);
  }
}

TEST_F(SessionTest, AnsweredHeartbeatClearsTheFailureCount) {
  start();
  ProtocolConnection conn = connect();
  NotifierProbe probe;
  conn.set_disconnect_notifier(probe.notifier());
  settle_heartbeat();
  // Two misses, an answer, two misses: never three in a row.
  device_->add_fault({sim::FaultKind::Drop, msg::kHeartbeatResp, 2});
  ASSERT_TRUE(wait_until([&] { return log_->contains(Level::Warn, log_target::kDevice, "Heartbeat timeout (2/3)"); }));
  // Two answered heartbeats clear the count; without them the next miss would already be the
  // third.
  settle_heartbeat();
  device_->add_fault({sim::FaultKind::Drop, msg::kHeartbeatResp, 2});
  // The line of the first pair is still in the log, so the second pair is recognised by the count
  // reaching two.
  ASSERT_TRUE(wait_until(
      [&] { return log_->count_containing(Level::Warn, log_target::kDevice, "Heartbeat timeout (2/3)") == 2; }));
  settle_heartbeat();
  EXPECT_TRUE(conn.is_connected());
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_EQ(log_->count_containing(Level::Warn, log_target::kDevice, "Heartbeat timeout (3/3)"), 0u);
}

TEST_F(SessionTest, HeartbeatRequestErrorsCountAsFailures) {
  start();
  // The request gives up (an error) before the heartbeat period ends (a time-out).
  ConnectOptions o = short_options();
  // At 100 ms the request fails well within the 1000 ms period, so the heartbeat sees an error
  // instead of running into its own limit.
  o.request_timeout = 100;
  o.heartbeat_interval_ms = 1000;
  ProtocolConnection conn = connect(o);
  NotifierProbe probe;
  conn.set_disconnect_notifier(probe.notifier());
  settle_heartbeat();
  // Three lost answers make three failed heartbeats, one each, which is just the threshold.
  device_->add_fault({sim::FaultKind::Drop, msg::kHeartbeatResp, 3});
  EXPECT_EQ(probe.wait(15s), DisconnectReason::HeartbeatTimeout);
  // Each number appears exactly once, so errors raise the same counter by one at a time.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(
        log_->count_containing(Level::Warn, log_target::kDevice, fmt::format("Heartbeat failed ({}/3): error=", i)), 1u)
        << i;
  }
  // Shows that the failures took the error path, although the closing message is worded as a
  // timeout.
  EXPECT_EQ(log_->count_containing(Level::Warn, log_target::kDevice, "Heartbeat timeout ("), 0u);
  EXPECT_TRUE(log_->contains(Level::Error, log_target::kDevice,
                             "Heartbeat timeout: 3 consecutive failures, disconnecting device"));
}

// The first threshold is far enough that the change always comes before it,
// however late the test thread runs; the count then starts again from 1.
TEST_F(SessionTest, ChangingTheThresholdRestartsTheCount) {
  start();
  ConnectOptions o = short_options();
  // At 100 the session cannot be given up before the test has seen two misses and changed the
  // threshold.
  o.session_timeout_count = 100;
  ProtocolConnection conn = connect(o);
  NotifierProbe probe;
  conn.set_disconnect_notifier(probe.notifier());
  device_->go_silent();
  ASSERT_TRUE(
      wait_until([&] { return log_->contains(Level::Warn, log_target::kDevice, "Heartbeat timeout (2/100)"); }));
  // The device is still silent, so the misses go on under the new threshold.
  conn.set_session_timeout_count(4);
  EXPECT_EQ(probe.wait(30s), DisconnectReason::HeartbeatTimeout);
  EXPECT_EQ(
      log_->count_containing(Level::Info, log_target::kDevice, "Heartbeat failures reset by set_session_timeout_count"),
      1u);
  // Had the count been kept, the next line would read (3/4) and (1/4) would be missing.
  EXPECT_TRUE(log_->contains(Level::Warn, log_target::kDevice, "Heartbeat timeout (1/4)"));
  EXPECT_TRUE(log_->contains(Level::Warn, log_target::kDevice, "Heartbeat timeout (4/4)"));
  EXPECT_TRUE(log_->contains(Level::Error, log_target::kDevice,
                             "Heartbeat timeout: 4 consecutive failures, disconnecting device"));
}

// ---- closing ------------------------------------------------------------------------------

TEST_F(SessionTest, DisconnectCancelsStreamsSendsDisconnectAndReturnsToIdle) {
  start();
  ProtocolConnection conn = connect();
  auto streams = conn.stream_manager();
  ASSERT_TRUE(streams);
  // The subscribe coroutines are run on the connection's own runtime, not on one made by the test.
  const auto runtime = conn.client().runtime;
  auto a = testing::run_on(runtime, streams->subscribe("test_sub", 1, 0));
  auto b = testing::run_on(runtime, streams->subscribe("test_big", 2, 0));
  // Same resource and arguments as the first subscription, so it joins that stream: three
  // subscriptions, two streams on the device.
  auto joined = testing::run_on(runtime, streams->subscribe("test_sub", 1, 0));
  ASSERT_TRUE(a.ok() && b.ok() && joined.ok());
  ASSERT_EQ(device_->streams().size(), 2u);

  ASSERT_TRUE(ProtocolConnection::disconnect(conn.prepare_disconnect()).ok());
  // One CANCEL for two open streams: "test_big" has a single subscriber, "test_sub" has two.
  EXPECT_EQ(rx(msg::kCancel), 1u);  // the shared stream only loses one user
  EXPECT_EQ(rx(msg::kDisconnect), 1u);
  EXPECT_TRUE(log_->contains(Level::Info, log_target::kDevice, "Disconnected: status=0"));
  EXPECT_FALSE(device_->session());
  // The connection object can still be queried after closing; its phase, session id and discover
  // data are all reset.
  EXPECT_EQ(conn.session_state().state, SessionPhase::Idle);
  EXPECT_EQ(conn.session_state().session_id, 0u);
  EXPECT_FALSE(conn.session_state().discover_info);
  EXPECT_FALSE(conn.is_connected());
  auto get = build_request_frame(0, 0, 1, 4);
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(kivo_testing::error_of(conn.request_blocking(std::move(get).value(), msg::kGetResp)),
            ClientError(ClientError::Disconnected{}));
}

// A session whose connect failed after HELLO, or which no owner took over,
// is closed on the device; a registered one is left to its owner.
TEST_F(SessionTest, ReleasedUnregisteredSessionSaysDisconnect) {
  start();
  // Connecting includes a time sync even with the periodic one switched off. Failing its answer
  // makes connect fail after HELLO, when the device already holds a session.
  device_->add_fault({sim::FaultKind::Status, msg::kTimeSyncResp, 1, 5});
  auto failed = ProtocolConnection::connect_udp_addr(device_->udp_endpoint(), short_options());
  ASSERT_FALSE(failed.ok());
  // The caller gets the status of the failed time sync; the clean-up that follows does not replace
  // it.
  EXPECT_EQ(failed.error(), ClientError::from_status(5));
  EXPECT_EQ(rx(msg::kDisconnect), 1u);
  EXPECT_FALSE(device_->session());

  // The device takes the next HELLO.
  {
    // Nobody takes this session over, so leaving the scope releases it and sends the second
    // DISCONNECT.
    ProtocolConnection conn = connect();
    EXPECT_TRUE(conn.is_connected());
  }
  EXPECT_EQ(rx(msg::kDisconnect), 2u);
  EXPECT_FALSE(device_->session());

  {
    ProtocolConnection conn = connect();
    // From here the destructor leaves the session alone and closing it is up to the owner.
    conn.mark_registered();
  }
  // Still two, and the device keeps its session, so destroying a registered connection sent
  // nothing.
  EXPECT_EQ(rx(msg::kDisconnect), 2u);
  EXPECT_TRUE(device_->session());
}

}  // namespace
}  // namespace kivo_client::device
