// The message actor over real transports against the device emulator:
// retransmission schedule, late answers, shutdown, streams, and the serial
// link over the emulator's pseudo-terminal.
#include <gtest/gtest.h>

#include <functional>

#include "actor_test_util.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/transport/udp.hpp"
#include "kivo_client/transport/usb.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/emulator.hpp"

namespace kivo_client::message {
namespace {

using namespace std::chrono_literals;
using kivo::log::Level;
using testing::Bytes;
namespace proto = kivo_core::proto;
namespace rt = kivo::rt;
namespace sim = kivo_devsim;

constexpr std::uint16_t kTestSub = 1;  // resource ids of the example profile
constexpr std::uint16_t kTestBig = 2;
constexpr std::uint16_t kTestParam = 4;

using FrameResult = kivo::Result<proto::WireFrame, ClientError>;

// Lets block_on wait for a spawned task by wrapping its handle in a coroutine. The handle is taken
// by value so that the coroutine frame owns it while suspended.
template <class T>
rt::Task<T> join(rt::JoinHandle<T> j) {
  auto r = co_await j;
  co_return std::move(r).value();
}

// Opens either kind of link and returns it as the common Transport pointer, so callers need not
// know which one they hold. `where` is passed by value because the coroutine may still need it
// after the caller's string is gone.
rt::Task<kivo::Result<std::unique_ptr<transport::Transport>, TransportError>> open_link(std::string where,
                                                                                        bool serial) {
  using Out = kivo::Result<std::unique_ptr<transport::Transport>, TransportError>;
  if (serial) {
    auto t = transport::usb::open(where);
    auto r = co_await std::move(t);
    auto link = KIVO_CO_TRY(std::move(r));
    co_return Out(std::unique_ptr<transport::Transport>(std::move(link)));
  }
  auto t = transport::udp::open(where, std::nullopt);
  auto r = co_await std::move(t);
  auto link = KIVO_CO_TRY(std::move(r));
  co_return Out(std::unique_ptr<transport::Transport>(std::move(link)));
}

// A payload too short or malformed for a status prefix gives 0xFFFF, so a comparison with 0 fails
// instead of passing by accident.
std::uint16_t status_of(const proto::WireFrame& f) {
  auto s = proto::parse_status_prefix(f.payload());
  return s ? s->status : 0xFFFF;
}

// A test starts the device, connects an actor to it, and opens a session with hello(); faults and
// the frame record on device_ then steer and observe the exchange. The helpers block the test
// thread while the actor runs on the runtime's workers.
class ActorDeviceTest : public ::testing::Test {
 protected:
  // `adjust` changes the example profile before the device starts.
  void start_device(bool pty, const std::function<void(sim::Profile&)>& adjust = {}) {
    auto profile = sim::find_profile("example");
    ASSERT_TRUE(profile.ok());
    auto o = kivo_testing::emulator_options(std::move(profile).value());
    // `adjust` works on the copy of the profile held in the options, and must run before
    // start_emulator takes them over.
    if (adjust) adjust(o.profile);
    o.pty = pty;
    device_ = kivo_testing::start_emulator(std::move(o));
    ASSERT_NE(device_, nullptr);
  }

  MessageActorHandle connect(ActorConfig config, bool serial = false) {
    // The address has to match how the device was started: `serial` goes with start_device(true),
    // which asks for a pseudo-terminal.
    auto link = runtime_.block_on(open_link(serial ? device_->pty_path() : device_->udp_endpoint(), serial)).value();
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().to_string());
    return runtime_.block_on(testing::start_actor(std::move(link).value(), config)).value();
  }

  template <std::size_t Capacity>
  FrameResult request(const MessageActorHandle& h, proto::BasicWireFrame<Capacity> f) {
    // The outer value() takes off block_on's own result; what is returned is the outcome of the
    // request, success or ClientError. The Capacity parameter lets compact frames through as well.
    return runtime_.block_on(h.request_frame(std::move(f))).value();
  }

  // Opens a session and returns its id, or 0 on failure, which tests use as "no session". On a
  // fresh actor this is the first request and takes seq 1, so the next one gets seq 2.
  std::uint32_t hello(const MessageActorHandle& h) {
    proto::HelloReqBody body{};
    body.version = 1;
    body.heartbeat_interval_ms = 1000;
    body.session_timeout_count = 3;
    // The session field is 0 because the device assigns the id in its answer.
    auto r = request(h, build_body_frame(proto::msg::kHello, 0, 0, 0, body).value());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    if (!r.ok()) return 0;
    EXPECT_EQ(r->header.msg_type, proto::msg::kHelloResp);
    auto resp = proto::decode_response_body<proto::HelloRespBody>(r->payload());
    EXPECT_TRUE(resp.ok());
    return resp.ok() ? resp->session_id : 0;
  }

  // No seq is chosen here: everything besides session and resource is 0, and the number the device
  // sees is given on the way out. Tests therefore read it back from a header.
  static proto::WireFrame get(std::uint32_t session, std::uint16_t resource = kTestParam) {
    return build_request_frame(session, 0, 0, resource).value();
  }

  // The transmissions of GET the device saw, checked: one seq, flags 0 then
  // 1, `spacing` apart (each step may come up to a check period late, plus
  // what a loaded machine adds).
  void expect_schedule(std::size_t count, std::chrono::milliseconds spacing) {
    // This reads all GETs in the record, so a test that sends more than one request must clear the
    // record in between. For a spacing of 875 ms the accepted gaps are 865 to 1125 ms.
    const auto gets = device_->frames(sim::is_rx(proto::msg::kGet));
    ASSERT_EQ(gets.size(), count);
    for (std::size_t i = 0; i < gets.size(); ++i) {
      EXPECT_EQ(gets[i].retransmission(), i > 0) << "transmission " << i;
      EXPECT_EQ(gets[i].header->flags, i > 0 ? 1 : 0);
      // The same seq on each transmission is what lets one answer, to whichever transmission,
      // complete the request.
      EXPECT_EQ(gets[i].header->seq, gets[0].header->seq);
      EXPECT_EQ(gets[i].header->session_id, gets[0].header->session_id);
      if (i == 0) continue;
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(gets[i].at - gets[i - 1].at);
      EXPECT_GE(gap, spacing - 10ms) << "gap before transmission " << i;
      EXPECT_LE(gap, spacing + 250ms) << "gap before transmission " << i;
    }
  }

  // Members are destroyed in reverse order: first the device, then the runtime with its workers,
  // and the log capture last, so it is still there for whatever is logged while the others stop.
  kivo::log::ScopedCapture log_{Level::Trace};
  rt::Runtime runtime_ = rt::Runtime::multi_thread({.thread_name = "actor-dev", .worker_threads = 2}).value();
  std::unique_ptr<sim::Device> device_;
};

TEST_F(ActorDeviceTest, UnansweredGetWithDefaultTimings) {
  start_device(false);
  auto h = connect(ActorConfig::for_connection(3500, 3));
  // The time-out is divided over all transmissions, the first one included: 3500 / (3 + 1) = 875.
  // GETs go out at about 0, 875, 1750 and 2625 ms, and the request is given up at 3500.
  ASSERT_EQ(h.config().base_delay_ms, 875u);
  const auto session = hello(h);
  ASSERT_NE(session, 0u);
  // Added after HELLO and good for 100 answers, far more than the 4 transmissions, so none gets
  // through.
  device_->add_fault({sim::FaultKind::Drop, proto::msg::kGetResp, 100, 0});

  const auto t0 = std::chrono::steady_clock::now();
  auto r = request(h, get(session));
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<ClientError::OperationTimeout>()) << r.error().to_string();
  EXPECT_GE(waited, 3490ms);
  EXPECT_LT(waited, 4500ms);

  // The actor counts the timeout before it logs it: wait for the line too.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return h.stats().timeouts.load() == 1 &&
               log_->count_containing(Level::Error, log_target::kMessageActor, "Request timeout after 3.") == 1;
      },
      3s));
  expect_schedule(4, 875ms);
  // Retransmissions count as retries and not as requests, so four GETs on the wire add one here.
  EXPECT_EQ(h.stats().requests.load(), 2u);  // HELLO and GET
  EXPECT_EQ(h.stats().retries.load(), 3u);
  const std::uint32_t seq = 2;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(
        log_->contains(Level::Debug, log_target::kMessageActor,
                       fmt::format("Retrying request: session_id={}, seq={}, retry_count={}", session, seq, n)));
  }
  // The pattern starts after the elapsed time, which varies from run to run; the check on "after
  // 3." covers that part.
  EXPECT_EQ(log_->count_containing(
                Level::Error, log_target::kMessageActor,
                fmt::format(": session_id={}, seq={} - Please check: 1) Device is reachable (same subnet) 2) Device IP "
                            "configuration is correct 3) Firewall settings",
                            session, seq)),
            1u);
  EXPECT_EQ(log_->count_containing(Level::Error, log_target::kMessageActor, "Request timeout after 3."), 1u);
}

// The spacing is the time-out divided by retries + 1: 300 / 1 = 300 ms, 400 / 2 = 200 ms, 600 / 3
// = 200 ms. The device stays up through all cases while each gets a new connection and actor,
// whose counters start from zero.
TEST_F(ActorDeviceTest, UnansweredGetWithShortTimings) {
  struct Case {
    std::uint64_t timeout_ms;
    std::uint32_t retries;
  };
  // max_retries 0: sent once, given up when the single delay (the whole
  // time-out) has passed.
  const Case cases[] = {{300, 0}, {400, 1}, {600, 2}};
  start_device(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.timeout_ms << " ms, " << c.retries << " retries");
    // The previous case used up just a few of its 100 drops; the rest must not carry over.
    device_->clear_faults();
    auto h = connect(testing::short_config(c.timeout_ms, c.retries));
    // expect_schedule counts all recorded GETs, so those of the previous case have to go.
    device_->clear_record();
    // The first case finds no session and sends HELLO. Later ones go on with the session the
    // device still holds, though their actor never opened it itself.
    const auto session = device_->session() ? device_->session()->session_id : hello(h);
    device_->add_fault({sim::FaultKind::Drop, proto::msg::kGetResp, 100, 0});
    auto r = request(h, get(session));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ClientError::OperationTimeout>());
    ASSERT_TRUE(testing::wait_until([&] { return h.stats().timeouts.load() == 1; }, 3s));
    expect_schedule(c.retries + 1, std::chrono::milliseconds(c.timeout_ms / (c.retries + 1)));
    EXPECT_EQ(h.stats().retries.load(), c.retries);
  }
}

// The first GET goes out at 0 ms and its answer is held back for 350 ms. The retransmission at 200
// ms is answered at once and completes the request, so the answer arriving at 350 ms finds nothing
// pending. It must be logged and dropped without harm.
TEST_F(ActorDeviceTest, AnswerToAnEarlierTransmissionArrivesLate) {
  start_device(false);
  auto h = connect(testing::short_config(600, 2));  // retransmission after 200 ms
  const auto session = hello(h);
  // The count of 1 delays the first answer alone; delaying the second too would let the held one
  // win.
  device_->add_fault({sim::FaultKind::Delay, proto::msg::kGetResp, 1, 350});
  auto r = request(h, get(session));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(status_of(*r), 0);
  // The request was complete before the second retransmission, due at 400 ms.
  EXPECT_EQ(h.stats().retries.load(), 1u);
  const std::uint32_t seq = r->header.seq;
  ASSERT_TRUE(testing::wait_until([&] {
    return log_->contains(Level::Warn, log_target::kMessageActor,
                          fmt::format("No pending request for seq={}, msg_type=0x21, pending_seqs=[]", seq));
  }));
  // Exactly one line shows that the late answer did not complete the same seq a second time.
  EXPECT_EQ(log_->count_containing(Level::Trace, log_target::kMessageActor,
                                   fmt::format("Completed retry tracking for seq={}", seq)),
            1u);
}

// An answer with a damaged trailer or from another session is dropped as a
// lost one would be: the retransmission's answer completes the request, and
// with every answer spoilt the request times out.
TEST_F(ActorDeviceTest, DamagedOrForeignAnswersAreDroppedAndWaitedPast) {
  struct Case {
    const char* name;
    sim::FaultKind kind;
    std::string log;  // of the dropped answer, after "seq={}, msg_type=0x21"
  };
  start_device(false);
  auto h = connect(testing::short_config(600, 2));  // retransmissions 200 ms apart
  const auto session = hello(h);
  ASSERT_NE(session, 0u);
  const Case cases[] = {
      {"damaged trailer", sim::FaultKind::BadCrc, ", len="},
      {"another session", sim::FaultKind::Session, fmt::format(", session_id={} (expected {})", session + 1, session)},
  };
  // Runs parallel to `cases`: heads[i] is the start of the log line for cases[i], so both must
  // keep the same order.
  const std::string_view heads[] = {"Dropped damaged response: ", "Dropped response of another session: "};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // With 2 retries a request has 3 transmissions. One spoilt answer leaves room for a good one;
    // three use up all of them.
    for (const std::uint32_t spoilt : {1u, 3u}) {
      SCOPED_TRACE(::testing::Message() << spoilt << " answers spoilt");
      device_->clear_faults();
      device_->clear_record();
      // One actor serves all the runs and its counters keep growing, so the check below compares
      // with the value before this request.
      const auto retries = h.stats().retries.load();
      // The last value is the session id put into a foreign answer, one above the real one. It is
      // the "session_id=" in the expected log text.
      device_->add_fault({c.kind, proto::msg::kGetResp, spoilt, session + 1});
      auto r = request(h, get(session));
      const auto gets = device_->frames(sim::is_rx(proto::msg::kGet));
      ASSERT_FALSE(gets.empty());
      const std::uint32_t seq = gets[0].header->seq;
      // The log also holds the lines of earlier runs; the seq in the text picks out those of this
      // request. There cannot be more dropped answers than GETs, hence the minimum.
      EXPECT_EQ(log_->count_containing(Level::Warn, log_target::kMessageActor,
                                       fmt::format("{}seq={}, msg_type=0x21{}", heads[i], seq, c.log)),
                std::min<std::size_t>(spoilt, gets.size()));
      if (c.kind == sim::FaultKind::BadCrc) {
        // This text has no seq to tell the runs apart, so lines of an earlier run count too and
        // just a lower bound can be checked.
        EXPECT_GE(log_->count_containing(Level::Warn, log_target::kMessageActor,
                                         kivo_core::to_string(kivo_core::CodecError::ChecksumError)),
                  1u);
      }
      if (spoilt == 1) {
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(status_of(*r), 0);
        EXPECT_EQ(r->header.session_id, session);
        EXPECT_EQ(r->header.seq, seq);
        // The GET at 0 ms got the spoilt answer and the one at 200 ms the good one; no third was
        // needed.
        EXPECT_EQ(gets.size(), 2u);
        EXPECT_EQ(h.stats().retries.load(), retries + 1);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is<ClientError::OperationTimeout>()) << r.error().to_string();
        // GETs at 0, 200 and 400 ms all had their answers dropped, and the request was given up at
        // 600 ms.
        EXPECT_EQ(gets.size(), 3u);
      }
    }
  }
}

TEST_F(ActorDeviceTest, ShutdownFailsPendingRequests) {
  start_device(false);
  // With no retries and 10 s to wait, each heartbeat is sent once and none can time out before the
  // shutdown, so the counts below are exact.
  auto h = connect(testing::short_config(10000, 0));
  const auto session = hello(h);
  // Silenced after HELLO, which still needs its answer; the heartbeats then stay pending.
  device_->go_silent();
  std::vector<rt::JoinHandle<FrameResult>> waiting;
  for (int i = 0; i < 3; ++i) {
    proto::HeartbeatReqBody body{};
    body.version = 1;
    waiting.push_back(
        runtime_.spawn(h.request_frame(build_body_frame(proto::msg::kHeartbeat, session, 0, 0, body).value())));
  }
  // Once the device has seen all three, they are known to be pending in the actor. A shutdown sent
  // earlier could overtake a request that was not yet registered.
  ASSERT_TRUE(device_->wait_count(sim::is_rx(proto::msg::kHeartbeat), 3, 5000ms));
  ASSERT_TRUE(runtime_.block_on(h.shutdown()).value().ok());
  for (auto& w : waiting) {
    auto r = runtime_.block_on(join(std::move(w))).value();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ClientError::Disconnected>());
  }
  // The last line may be written after shutdown() has returned, so wait for it before taking the
  // snapshot of the log.
  ASSERT_TRUE(testing::wait_until(
      [&] { return log_->contains(Level::Debug, log_target::kMessageActor, "MessageActor stopped"); }));
  const auto lines = log_->lines();
  std::vector<std::string> tail;
  for (const auto& l : lines) {
    if (l.message.starts_with("MessageActor shutting down") || l.message.starts_with("Notifying pending request") ||
        l.message == "MessageActor stopped") {
      tail.push_back(l.message);
    }
  }
  // One opening line, three notifications and the closing line. The middle ones are counted and
  // not indexed, because their order among themselves is left open.
  ASSERT_EQ(tail.size(), 5u);
  EXPECT_EQ(tail[0], "MessageActor shutting down (requested)");
  // HELLO took seq 1, so the three heartbeats have 2 to 4.
  for (std::uint32_t seq = 2; seq <= 4; ++seq) {
    EXPECT_EQ(std::count(tail.begin(), tail.end(), fmt::format("Notifying pending request seq={} of shutdown", seq)),
              1);
  }
  EXPECT_EQ(tail[4], "MessageActor stopped");

  // The handle outlives its actor. A request or a second shutdown through it must fail with
  // Disconnected and not wait for an answer that cannot come.
  auto later = request(h, get(session));
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().is<ClientError::Disconnected>());
  auto again = runtime_.block_on(h.shutdown()).value();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is<ClientError::Disconnected>());
}

TEST_F(ActorDeviceTest, StreamFramesBeforeAndAfterRegistration) {
  start_device(false);
  auto h = connect(testing::short_config(2000, 3));
  const auto session = hello(h);
  // Returns the stream id the device assigned, or 0 if any step failed. gtest's ASSERT macros need
  // a void function, so the failures are reported with EXPECT and the caller checks for 0.
  auto subscribe = [&](std::uint16_t resource) -> std::uint16_t {
    proto::SubReqBody body{};
    body.version = 1;
    body.request_id = resource;
    body.resource_id = resource;
    body.param = 100;
    auto r = request(h, build_body_frame<CompactWireFrame, 32>(proto::msg::kSub, session, 0, 0, body).value());
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return 0;
    EXPECT_EQ(status_of(*r), 0);
    auto resp = proto::decode_response_body<proto::SubRespBody>(r->payload());
    EXPECT_TRUE(resp.ok());
    return resp.ok() ? resp->stream_id : 0;
  };
  auto register_stream = [&](std::uint16_t id, StreamDispatcher d) {
    // The coroutine lambda captures nothing and takes all it needs by value: parameters are kept
    // in the coroutine frame, while captures would stay behind in the closure object. Its result
    // says whether the command was sent to the actor.
    auto ok = runtime_.block_on([](MessageActorHandle h, std::uint16_t id, StreamDispatcher d) -> rt::Task<bool> {
      auto send = h.commands().send(ActorCommand{command::RegisterStream{id, std::move(d), std::nullopt}});
      auto r = co_await send;
      co_return r.ok();
    }(h, id, std::move(d)));
    ASSERT_TRUE(ok.value());
  };

  const auto small = subscribe(kTestSub);
  ASSERT_NE(small, 0);
  // Before registration the device's frames are dropped.
  ASSERT_TRUE(testing::wait_until([&] {
    return log_->contains(Level::Trace, log_target::kMessageActor,
                          fmt::format("No dispatcher registered for stream_id={}, data dropped", small));
  }));

  auto channel = rt::broadcast::channel<SharedBytes>(1024);
  auto rx1 = std::move(channel.second);
  // Both receivers must exist before the stream is registered. They then start at the same
  // message, and the pairwise comparison below holds.
  auto rx2 = channel.first.subscribe();
  register_stream(small, channel.first);
  // The three damaged frames are counted and dropped, so the receivers below get intact messages
  // all the same.
  device_->add_fault({sim::FaultKind::BadCrc, proto::msg::kStreamData, 3, 0});
  for (int i = 0; i < 10; ++i) {
    auto a = rx1.blocking_recv();
    auto b = rx2.blocking_recv();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->get(), b->get());  // one shared copy for every receiver
    EXPECT_EQ((*a)->size(), 64u);
  }
  ASSERT_TRUE(testing::wait_until([&] { return h.stats().stream_crc_errors.load() == 3; }));

  // A message of 4000 bytes comes in fragments.
  const auto big = subscribe(kTestBig);
  ASSERT_NE(big, 0);
  auto big_channel = rt::broadcast::channel<SharedBytes>(64);
  register_stream(big, big_channel.first);
  for (int i = 0; i < 2; ++i) {
    auto m = big_channel.second.blocking_recv();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ((*m)->size(), 4000u);
  }
  // The length is that of the whole message put together again, the same 4000 bytes the receiver
  // got.
  EXPECT_TRUE(log_->contains(Level::Trace, log_target::kMessageActor,
                             fmt::format("Reassembled: stream_id={}, data_len=4000", big)));
}

TEST_F(ActorDeviceTest, SerialLinkThroughThePseudoTerminal) {
  // test_param holds bytes here (Vec<u8>), so that any byte is a value.
  start_device(true, [](sim::Profile& p) {
    // Changed before the device starts, so that it works with the new schema from the beginning.
    for (auto& r : p.resources) {
      if (r.path == "test_param")
        r.schema_id = kivo_core::schema_id_of<kivo_core::schemas::Vec<kivo_core::schemas::u8>>;
    }
  });
  auto h = connect(testing::short_config(2000, 3), /*serial=*/true);
  // Garbage before a frame and frames split over several writes.
  device_->add_fault({sim::FaultKind::Garbage, proto::msg::kHelloResp, 1, 7});
  device_->add_fault({sim::FaultKind::Split, proto::msg::kSetResp, 1, 3});
  device_->add_fault({sim::FaultKind::Garbage, proto::msg::kGetResp, 1, 5});
  device_->add_fault({sim::FaultKind::Split, proto::msg::kGetResp, 1, 4});
  const auto session = hello(h);
  ASSERT_NE(session, 0u);

  // Bytes a cooked line discipline would change travel both ways intact.
  // The value: a count of 9, then the bytes.
  const Bytes special{0x09, 0x0A, 0x0D, 0x11, 0x13, 0x0D, 0x0A, 0x03, 0x04, 0x7F};
  auto set = request(h, build_payload_frame(session, 0, 0, kTestParam, special).value());
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  EXPECT_EQ(status_of(*set), 0);
  // Looking at the stored value checks the way to the device by itself; the GET below then checks
  // the way back.
  EXPECT_EQ(device_->value("test_param"), special);
  auto got = request(h, get(session));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  auto prefix = proto::parse_get_response_status(got->payload());
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->status, 0);
  // A GET answer has its own prefix ahead of the value; what follows must equal the bytes sent,
  // count included.
  EXPECT_EQ(Bytes(got->payload().begin() + proto::kGetPrefixLen, got->payload().end()), special);
  // The 7 bytes are the garbage put before the HELLO answer, skipped until the start of the frame
  // was found.
  EXPECT_TRUE(log_->contains(Level::Trace, "kivo_client::transport::usb", "Discarding 7 bytes before magic"));

  // The device goes away with requests waiting: each gets the link's error.
  device_->go_silent();
  std::vector<rt::JoinHandle<FrameResult>> waiting;
  for (int i = 0; i < 2; ++i) waiting.push_back(runtime_.spawn(h.request_frame(get(session))));
  // The record still holds the GET answered above, so the two waiting requests bring the count to
  // 3.
  ASSERT_TRUE(device_->wait_count(sim::is_rx(proto::msg::kGet), 3, 5000ms));
  device_->unplug();
  std::vector<std::string> texts;
  for (auto& w : waiting) {
    auto r = runtime_.block_on(join(std::move(w))).value();
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<ClientError::Transport>()) << r.error().to_string();
    texts.push_back(r.error().to_string());
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_TRUE(texts[0].starts_with("Transport error: IO error: "));
  // "Transport error: " is 17 characters long. The actor logs the inner error without that prefix,
  // so it is cut off before comparing.
  EXPECT_TRUE(log_->contains(Level::Error, log_target::kMessageActor, "Transport recv error: " + texts[0].substr(17)));
  // One such line for each of the two waiting requests.
  EXPECT_EQ(log_->count_containing(Level::Debug, log_target::kMessageActor, "of error"), 2u);
  // Requests that were pending get the link's own error, while one made after the actor has ended
  // gets Disconnected.
  auto later = request(h, get(session));
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().is<ClientError::Disconnected>());
}

}  // namespace
}  // namespace kivo_client::message
