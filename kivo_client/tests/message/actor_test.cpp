// The message actor against an in-memory transport: the exact frames in and
// out, failures of either direction, and the dispatcher's decisions.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "actor_test_util.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::message {
namespace {

using namespace std::chrono_literals;
using kivo::log::Level;
using testing::Bytes;
using testing::FakeTransport;
namespace proto = kivo_core::proto;
namespace rt = kivo::rt;

// The defaults build a small well-formed frame. Its three payload bytes plus 20 bytes of header
// and trailer make 23, the length the tests below expect in log lines and replies. Type and
// sequence number come first here, whereas the encoder takes the payload in between.
Bytes frame(std::uint8_t type, std::uint32_t seq, std::uint32_t session = 0, Bytes payload = {0, 0, 1}) {
  return testing::encode_frame(type, payload, seq, session);
}

// Only the session varies between tests. No sequence number is given, because the handle assigns
// one when it sends, so a test that needs it reads it back from the sent frame. A frame that
// cannot be built stops the test at value().
proto::WireFrame get_frame(std::uint32_t session) { return build_request_frame(session, 3, 0, 5).value(); }

proto::WireHeader header_of(const Bytes& f) { return proto::WireHeader::decode(f).value(); }

// Unlike request_frame, the caller picks the sequence number, and it has to equal the one already
// encoded in the bytes, or the answer would be looked up under another number. Handle and bytes
// are taken by value so that they live in the coroutine frame while the task is spawned and the
// test moves on.
rt::Task<RequestReply> wait_reply(MessageActorHandle h, SharedBytes f, std::uint32_t seq) {
  auto exchange = h.send_and_wait(std::move(f), seq);
  auto r = co_await std::move(exchange);
  co_return r;
}

class ActorTest : public ::testing::Test {
 protected:
  // The result of a spawned request, waited for.
  kivo::Result<proto::WireFrame, ClientError> joined(rt::JoinHandle<kivo::Result<proto::WireFrame, ClientError>> j) {
    // The join handle is a parameter of the coroutine, not a capture, so the coroutine frame owns
    // it independently of the lambda object. Two layers are stripped on the way: the inner value()
    // removes the join result and the outer one that of block_on. What remains is the request's
    // own success or error, so a cancelled task cannot be examined through this helper.
    return runtime_
        .block_on([](rt::JoinHandle<kivo::Result<proto::WireFrame, ClientError>> j)
                      -> rt::Task<kivo::Result<proto::WireFrame, ClientError>> {
          auto v = co_await j;
          co_return std::move(v).value();
        }(std::move(j)))
        .value();
  }
  // Binds the actor to whatever link_ points to at this moment. A test that loops over cases must
  // therefore replace link_ before calling this, otherwise the frames sent in the previous case
  // would still be counted.
  MessageActorHandle start(ActorConfig config) {
    auto t = std::make_unique<FakeTransport>(link_);
    return runtime_.block_on(testing::start_actor(std::move(t), config)).value();
  }
  // Returns a copy made under the lock, because the actor and the callers append from other
  // threads while the test looks. Each call is a new snapshot, and two calls in a row may differ
  // in length.
  std::vector<Bytes> sent() {
    std::lock_guard lk(link_->m);
    return link_->sent;
  }
  std::size_t sent_count() { return sent().size(); }
  // Held by the fixture for the test whose case table is built before its actor exists: the case
  // functions reach the handle through this member at the time they run.
  std::optional<MessageActorHandle> handle_;
  // Runs parallel to sent(): entry i tells whether frame i was written on the requesting caller's
  // side (true) or by the actor (false).
  std::vector<bool> by_caller() {
    std::lock_guard lk(link_->m);
    return link_->by_caller;
  }

  // Declared ahead of the runtime, so it is destroyed after it. Lines that worker threads log
  // while the runtime winds down still find the capture in place.
  kivo::log::ScopedCapture log_{Level::Trace};
  // Worker threads run the actor and the spawned requests, which leaves the test thread free to
  // block or poll for their effects.
  rt::Runtime runtime_ = rt::Runtime::multi_thread({.thread_name = "actor-test", .worker_threads = 2}).value();
  // Shared with the transport instead of owned by it, so a test can still read what was sent, and
  // how the transport ended, after the actor has destroyed it.
  std::shared_ptr<FakeTransport::State> link_ = std::make_shared<FakeTransport::State>();
};

TEST_F(ActorTest, RequestGetsTheResponseOfItsSeq) {
  auto h = start(testing::short_config(2000, 3));
  auto pending = runtime_.spawn(h.request_frame(get_frame(4)));
  // The answer may only be delivered once the request is out. Before that no entry is pending
  // under its number, and the answer would be dropped as unmatched.
  ASSERT_TRUE(testing::wait_until([&] { return sent_count() == 1; }));
  auto request = proto::WireFrame::decode(sent()[0]);
  ASSERT_TRUE(request.ok()) << kivo_core::to_string(request.error()) << " " << sent()[0].size();
  EXPECT_EQ(request->header.seq, 1u);
  EXPECT_EQ(request->header.flags, 0);
  // Another seq first: it is not ours.
  FakeTransport::deliver(*link_, frame(proto::msg::kGetResp, 99, 4));
  FakeTransport::deliver(*link_, frame(proto::msg::kGetResp, 1, 4, {0, 0, 1, 0, 0, 42}));
  auto reply = runtime_.block_on([](rt::JoinHandle<kivo::Result<proto::WireFrame, ClientError>> j)
                                     -> rt::Task<kivo::Result<proto::WireFrame, ClientError>> {
    auto r = co_await j;
    co_return std::move(r).value();
  }(std::move(pending)));
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(reply->ok()) << reply->error().to_string();
  EXPECT_EQ((*reply)->header.seq, 1u);
  EXPECT_EQ((*reply)->payload().back(), 42);
  // The list of pending numbers shows that request 1 was still waiting when answer 99 came in, so
  // an unmatched answer neither completes nor removes another request.
  EXPECT_TRUE(log_->contains(Level::Warn, log_target::kMessageActor,
                             "No pending request for seq=99, msg_type=0x21, pending_seqs=[1]"));
  EXPECT_TRUE(log_->contains(Level::Trace, log_target::kMessageActor, "Completed retry tracking for seq=1"));
  EXPECT_EQ(h.next_seq(), 2u);
  EXPECT_EQ(h.stats().requests.load(), 1u);
}

// Calls the dispatcher directly on an actor whose loop never runs. Everything happens on the test
// thread, so the log can be checked right after each call without waiting.
TEST_F(ActorTest, DispatcherDropsWhatItCannotUse) {
  struct Case {
    const char* name;
    Bytes frame;
    Level level;
    // Left empty where no particular text is checked; the count of loud lines is then the whole
    // expectation.
    std::string line;
    long warnings;  // lines at warn level or above
  };
  Bytes bad_magic = frame(proto::msg::kGetResp, 1);
  // Byte 0 of a valid frame is 0x57 and byte 1 is 0x10, as the hex dumps in the expected lines
  // show. Changing one of them at a time separates the magic check from the version check.
  bad_magic[0] = 0x58;
  Bytes bad_version = frame(proto::msg::kGetResp, 1);
  bad_version[1] = 0x20;
  // An empty payload makes this frame exactly 20 bytes long. The case that keeps 19 of them leaves
  // the header whole and cuts the trailer short by one byte.
  const Bytes stream_frame = frame(proto::msg::kStreamData, 0, 0, {});
  // The heartbeat answer expects a debug line and a warning together: it is reported as received,
  // but nobody waits for seq 6 either. The two stream cases expect no warning, since stream frames
  // can arrive in large numbers.
  const Case cases[] = {
      {"too short", Bytes(10, 0x57), Level::Warn, "Received frame too short: 10 bytes", 1},
      {"bad magic", bad_magic, Level::Warn,
       "Failed to decode header: Invalid magic number, data[..16]=[58, 10, 21, 00, 00, 00, 00, 00, 01, 00, 00, 00, 00, "
       "00, 00, 00]",
       1},
      {"bad version", bad_version, Level::Warn,
       "Failed to decode header: Unsupported protocol version, data[..16]=[57, 20, 21, 00, 00, 00, 00, 00, 01, 00, 00, "
       "00, 00, 00, 00, 00]",
       1},
      {"unknown type", frame(0x60, 1), Level::Warn, "Unexpected msg_type: 0x60", 1},
      {"a request type", frame(proto::msg::kGet, 1), Level::Warn, "Unexpected msg_type: 0x20", 1},
      {"answer nobody waits for", frame(proto::msg::kSetResp, 5), Level::Warn,
       "No pending request for seq=5, msg_type=0x23, pending_seqs=[]", 1},
      {"heartbeat answer", frame(proto::msg::kHeartbeatResp, 6), Level::Debug, "Received HEARTBEAT_RESP: seq=6", 1},
      {"stream frame without trailer", Bytes(stream_frame.begin(), stream_frame.begin() + 19), Level::Warn, "", 0},
      {"stream without dispatcher", testing::data_frame(3, 1, Bytes{1, 2}), Level::Trace,
       "No dispatcher registered for stream_id=3, data dropped", 0},
  };
  auto channel = rt::mpsc::channel<ActorCommand>(4);
  MessageActor actor(std::make_unique<FakeTransport>(link_), ActorConfig{}, std::move(channel.second),
                     std::make_shared<LinkStats>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the lines of earlier cases would add to the count of loud lines below.
    log_.sink().clear();
    actor.dispatch_frame(c.frame);
    if (!c.line.empty()) {
      EXPECT_TRUE(log_->contains(c.level, log_target::kMessageActor, c.line));
    }
    const auto lines = log_->lines();
    // More severe levels compare lower, so this counts warnings and errors and leaves out debug
    // and trace.
    const auto loud = std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.level <= Level::Warn; });
    EXPECT_EQ(loud, c.warnings);
  }
}

TEST_F(ActorTest, StreamDataReachesEveryReceiverOnce) {
  auto h = start(testing::short_config(2000, 3));
  auto channel = rt::broadcast::channel<SharedBytes>(16);
  auto rx1 = std::move(channel.second);
  auto rx2 = channel.first.subscribe();
  auto registered = runtime_.block_on([](MessageActorHandle h, StreamDispatcher d) -> rt::Task<bool> {
    // No completion channel is passed with the registration, so a successful send only proves that
    // the command was queued. The test therefore waits for the actor's log line before it delivers
    // data; a frame handled earlier would find no dispatcher and be dropped.
    auto send = h.commands().send(ActorCommand{command::RegisterStream{12, std::move(d), std::nullopt}});
    auto r = co_await send;
    co_return r.ok();
  }(h, channel.first));
  ASSERT_TRUE(registered.value());
  ASSERT_TRUE(testing::wait_until([&] {
    return log_->contains(Level::Debug, log_target::kMessageActor, "Registering stream dispatcher for stream_id=12");
  }));

  const Bytes data = testing::filled(200, 1);
  FakeTransport::deliver(*link_, testing::data_frame(12, 77, data));
  // A fragmented message, and a frame whose trailer is wrong (counted, still
  // delivered).
  FakeTransport::deliver(*link_, testing::fragment_frame({12, 78, 1030, 1024, 1, 2, testing::filled(6, 9)}));
  // The first part of message 78 comes second. The part before it carried 6 bytes at offset 1024
  // as index 1 of 2, and this one carries 1024 bytes at offset 0 as index 0. Together they make
  // the announced 1030 bytes.
  FakeTransport::deliver(*link_, testing::fragment_frame({12, 78, 1030, 0, 0, 2, testing::filled(1024, 3)}));
  Bytes reassembled = testing::filled(1024, 3);
  const Bytes tail = testing::filled(6, 9);
  reassembled.insert(reassembled.end(), tail.begin(), tail.end());
  Bytes bad_crc = testing::data_frame(12, 79, Bytes{5, 5});
  // XOR with a non-zero value is certain to change the byte, whatever the checksum happened to be.
  // Only the trailer is touched, so the payload 5, 5 can still be compared after delivery.
  bad_crc.back() ^= 0x5A;
  FakeTransport::deliver(*link_, bad_crc);

  // Each receiver has its own position in the broadcast channel, so reading all three messages
  // through the first one takes nothing away from the second.
  for (auto* rx : {&rx1, &rx2}) {
    auto first = rx->blocking_recv();
    auto second = rx->blocking_recv();
    auto third = rx->blocking_recv();
    ASSERT_TRUE(first.ok() && second.ok() && third.ok());
    EXPECT_EQ(**first, data);
    EXPECT_EQ(**second, reassembled);  // offset order, not arrival order
    EXPECT_EQ(**third, (Bytes{5, 5}));
  }
  // One damaged frame counts once, although two receivers were given its data.
  EXPECT_EQ(h.stats().stream_crc_errors.load(), 1u);
  EXPECT_EQ(log_->count_containing(Level::Debug, log_target::kMessageActor, "Stream frame CRC mismatch"), 1u);
  EXPECT_TRUE(
      log_->contains(Level::Trace, log_target::kMessageActor, "Dispatched stream data to 2 subscribers, stream_id=12"));
  EXPECT_TRUE(log_->contains(Level::Trace, log_target::kMessageActor, "Reassembled: stream_id=12, data_len=1030"));

  // No receiver left: dropped with a debug line. Unregistered: a trace line.
  {
    // Moving the receivers into locals of this block destroys them at its closing brace. The
    // dispatcher stays registered with the actor, which is the difference between having no
    // subscribers and having no dispatcher.
    auto gone1 = std::move(rx1);
    auto gone2 = std::move(rx2);
  }
  FakeTransport::deliver(*link_, testing::data_frame(12, 80, Bytes{1}));
  ASSERT_TRUE(testing::wait_until([&] {
    return log_->contains(Level::Debug, log_target::kMessageActor,
                          "No active subscribers for stream_id=12, data dropped");
  }));
  (void)runtime_.block_on([](MessageActorHandle h) -> rt::Task<bool> {
    auto send = h.commands().send(ActorCommand{command::UnregisterStream{12}});
    auto r = co_await send;
    co_return r.ok();
  }(h));
  // The command travels through the channel while frames come from the transport. Waiting for this
  // line makes sure the next frame is handled after the removal.
  ASSERT_TRUE(testing::wait_until([&] {
    return log_->contains(Level::Debug, log_target::kMessageActor, "Unregistering stream dispatcher for stream_id=12");
  }));
  FakeTransport::deliver(*link_, testing::data_frame(12, 81, Bytes{1}));
  ASSERT_TRUE(testing::wait_until([&] {
    return log_->contains(Level::Trace, log_target::kMessageActor,
                          "No dispatcher registered for stream_id=12, data dropped");
  }));
}

TEST_F(ActorTest, FirstSendFailureFailsTheRequestAndEndsItsTracking) {
  // Set before the actor starts, so the very first write fails and nothing else can be touching
  // the state yet.
  link_->send_error = TransportError::Io{"No buffer space available"};
  auto h = start(testing::short_config(400, 3));
  auto r = runtime_.block_on(h.request_frame(get_frame(1))).value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Transport error: IO error: No buffer space available");
  EXPECT_TRUE(log_->contains(Level::Error, log_target::kMessageActor,
                             "Failed to send frame: IO error: No buffer space available"));
  // A 400 ms limit with 3 retries gives a retransmission every 100 ms. Two would have fallen due
  // within this sleep if the failed request were still tracked, and the retry counter below would
  // show them.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(h.stats().requests.load(), 1u);
  EXPECT_EQ(h.stats().retries.load(), 0u);
}

TEST_F(ActorTest, RetransmissionFailureFailsTheRequest) {
  auto h = start(testing::short_config(400, 3));
  auto pending = runtime_.spawn(h.request_frame(get_frame(1)));
  ASSERT_TRUE(testing::wait_until([&] { return sent_count() == 1; }));
  {
    // The first write has gone through by now and the actor is running, so the error is planted
    // under the lock. It hits the retransmission that falls due 100 ms after the first write.
    std::lock_guard lk(link_->m);
    link_->send_error = TransportError::Io{"Broken pipe"};
  }
  auto r = joined(std::move(pending));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Transport error: IO error: Broken pipe");
  EXPECT_TRUE(
      log_->contains(Level::Error, log_target::kMessageActor, "Failed to send retry frame: IO error: Broken pipe"));
  // The counter covers the attempt, even though its write failed.
  EXPECT_EQ(h.stats().retries.load(), 1u);
}

// An answer under another session id is not the request's: it is dropped,
// the request is retransmitted as for a lost answer, and the answer of its
// own session completes it. A damaged answer fares the same.
TEST_F(ActorTest, ForeignOrDamagedAnswersAreDroppedAndRetransmissionGoesOn) {
  struct Case {
    const char* name;
    Bytes spoilt;
    std::string log;
  };
  Bytes damaged = frame(proto::msg::kGetResp, 1, 5);
  // Inverts the last trailer byte, so header and payload still name the right request and only the
  // checksum can give the frame away.
  damaged.back() ^= 0xFF;
  const Case cases[] = {
      {"another session", frame(proto::msg::kGetResp, 1, /*session=*/6),
       "Dropped response of another session: seq=1, msg_type=0x21, session_id=6 (expected 5)"},
      {"damaged trailer", damaged, "Dropped damaged response: seq=1, msg_type=0x21, len=23: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link and a new actor for each case restart the list of sent frames at zero and the
    // sequence numbers at 1, which the prepared frames rely on. The log is not cleared, but the
    // expected texts differ between cases, so each count of one still holds.
    link_ = std::make_shared<FakeTransport::State>();
    auto h = start(testing::short_config(800, 3));  // retries every 200 ms
    auto pending = runtime_.spawn(h.request_frame(get_frame(5)));
    ASSERT_TRUE(testing::wait_until([&] { return sent_count() == 1; }));
    FakeTransport::deliver(*link_, c.spoilt);
    ASSERT_TRUE(testing::wait_until(
        [&] { return log_->count_containing(Level::Warn, log_target::kMessageActor, c.log) == 1; }));
    ASSERT_TRUE(testing::wait_until([&] { return sent_count() == 2; }, 3s));
    // Flag 1 marks a retransmission; a first write carries 0. The sequence number stays the same,
    // which is why the answer to seq 1 delivered next completes the request.
    EXPECT_EQ(header_of(sent()[1]).flags, 1);
    FakeTransport::deliver(*link_, frame(proto::msg::kGetResp, 1, 5));
    auto r = joined(std::move(pending));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->header.session_id, 5u);
    EXPECT_EQ(h.stats().retries.load(), 1u);
  }
}

TEST_F(ActorTest, SameSeqTwiceDisconnectsTheFirstWaiter) {
  // With no retries a sent frame stands for exactly one request, so the frame counts below tell
  // how many waiters have registered.
  auto h = start(testing::short_config(3000, 0));
  const auto f = testing::shared(frame(proto::msg::kHeartbeat, 9, 1, {1, 0}));
  auto first = runtime_.spawn(wait_reply(h, f, 9));
  // Fixes which waiter comes first. Both use seq 9, and without this wait either could be the one
  // that gets displaced.
  ASSERT_TRUE(testing::wait_until([&] { return sent_count() == 1; }));
  auto second = runtime_.spawn(wait_reply(h, f, 9));
  ASSERT_TRUE(testing::wait_until([&] { return sent_count() == 2; }));
  FakeTransport::deliver(*link_, frame(proto::msg::kHeartbeatResp, 9, 1));
  auto join = [&](rt::JoinHandle<RequestReply> j) {
    return runtime_
        .block_on([](rt::JoinHandle<RequestReply> j) -> rt::Task<RequestReply> {
          auto v = co_await j;
          co_return std::move(v).value();
        }(std::move(j)))
        .value();
  };
  auto r1 = join(std::move(first));
  auto r2 = join(std::move(second));
  // The second registration takes over the entry for seq 9. The first waiter is told it is
  // disconnected instead of being left to its time limit, and the single answer goes to the
  // second.
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(r1.error().is<ClientError::Disconnected>());
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ((*r2)->size(), 23u);
}

TEST_F(ActorTest, ReceiveErrorFailsEveryPendingRequest) {
  // The 5 second limit is far longer than the test needs, so the errors seen below come from the
  // failed receive and not from a time-out.
  auto h = start(testing::short_config(5000, 0));
  std::vector<rt::JoinHandle<RequestReply>> waiting;
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    waiting.push_back(
        runtime_.spawn(wait_reply(h, testing::shared(frame(proto::msg::kHeartbeat, seq, 1, {1, 0})), seq)));
  }
  ASSERT_TRUE(testing::wait_until([&] { return sent_count() == 3; }));
  FakeTransport::fail_receive(*link_, TransportError::Io{"Input/output error"});
  for (auto& j : waiting) {
    auto r = runtime_
                 .block_on([](rt::JoinHandle<RequestReply> j) -> rt::Task<RequestReply> {
                   auto v = co_await j;
                   co_return std::move(v).value();
                 }(std::move(j)))
                 .value();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Transport error: IO error: Input/output error");
  }
  EXPECT_TRUE(
      log_->contains(Level::Error, log_target::kMessageActor, "Transport recv error: IO error: Input/output error"));
  // One line for each of the three waiting requests.
  EXPECT_EQ(log_->count_containing(Level::Debug, log_target::kMessageActor, "of error"), 3u);
  // Sending is tried only after the actor has ended, so the result checked below is the one a
  // handle gives once nobody serves its commands.
  ASSERT_TRUE(testing::wait_until(
      [&] { return log_->contains(Level::Debug, log_target::kMessageActor, "MessageActor stopped"); }));
  auto later = runtime_.block_on(h.send_frame(testing::shared(frame(proto::msg::kStreamData, 0)))).value();
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().is<ClientError::Disconnected>());
}

// A SUB that carries its stream's dispatcher: a successful answer installs
// it before the actor handles the frame behind the answer; a refused one
// drops it, and so does the end of the link, which is recorded.
TEST_F(ActorTest, SubAnswerInstallsTheDispatcherBeforeTheNextFrame) {
  struct Case {
    const char* name;
    std::uint16_t status;
    bool delivered;
  };
  for (const Case c : {Case{"accepted", 0, true}, Case{"refused", 5, false}}) {
    SCOPED_TRACE(c.name);
    link_ = std::make_shared<FakeTransport::State>();
    auto h = start(testing::short_config(2000, 0));
    // The sender moves into the request, leaving the test with only the receiver. Once the actor
    // drops the dispatcher no sender remains, and that is what lets the refused case end with a
    // closed channel instead of blocking forever.
    auto [tx, rx] = rt::broadcast::channel<SharedBytes>(8);
    proto::WireFrame sub(proto::WireHeader::make(proto::msg::kSub, 4, 0, 0));
    auto pending = runtime_.spawn(h.request_stream(std::move(sub), std::move(tx)));
    ASSERT_TRUE(testing::wait_until([&] { return sent_count() == 1; }));
    // The handle chose the number, so it is read back from the frame; the answer must carry it to
    // be matched.
    const std::uint32_t seq = proto::WireFrame::decode(sent()[0]).value().header.seq;

    auto body = kivo_core::codec::encode_postcard(proto::SubRespBody{0, 9, 0});
    // The status takes two bytes, low byte first, so 5 becomes 05 00. The cast keeps 8 bits, which
    // limits the statuses in the case list to 255.
    Bytes payload{static_cast<std::uint8_t>(c.status), 0, 1};
    payload.insert(payload.end(), body.begin(), body.end());
    // Answer and first data frame arrive together.
    {
      // The answer is put into the inbox ahead of the data frame, so the actor meets them in that
      // order. A dispatcher installed only when the requesting task next runs could come too late
      // for the data frame.
      std::lock_guard lk(link_->m);
      link_->inbox.push_back(testing::encode_frame(proto::msg::kSubResp, payload, seq, 4));
    }
    FakeTransport::deliver(*link_, testing::data_frame(9, 1, Bytes{7}));

    auto first = rx.blocking_recv();
    if (c.delivered) {
      ASSERT_TRUE(first.ok());
      EXPECT_EQ(**first, Bytes{7});
      EXPECT_EQ(h.link_end()->reason(), std::nullopt);
      FakeTransport::fail_receive(*link_, TransportError::Io{"Input/output error"});
      auto end = rx.blocking_recv();
      ASSERT_FALSE(end.ok());
      EXPECT_TRUE(end.error().is_closed());
      // Read without waiting, right after the receiver saw the channel close. The actor therefore
      // has to record the reason before it drops its dispatchers; with the order reversed, a
      // subscriber could find the stream closed and no reason given.
      EXPECT_EQ(h.link_end()->reason(), DisconnectReason::TransportError);
    } else {
      ASSERT_FALSE(first.ok());
      EXPECT_TRUE(first.error().is_closed());
      EXPECT_TRUE(testing::wait_until([&] {
        return log_->contains(Level::Trace, log_target::kMessageActor,
                              "No dispatcher registered for stream_id=9, data dropped");
      }));
    }
    pending.abort();
  }
}

TEST_F(ActorTest, ChannelEndWithPendingRequestWarns) {
  auto channel = rt::mpsc::channel<ActorCommand>(4);
  auto reply = rt::oneshot::channel<RequestReply>();
  // The command is queued before the actor exists and the sender is dropped straight after. The
  // channel still hands out what it holds before it reports its end, so the actor accepts one
  // request and then finds the channel closed while that request is pending.
  ASSERT_TRUE(channel.first
                  .try_send(ActorCommand{command::SendRequest{
                      testing::shared(frame(proto::msg::kHeartbeat, 4, 1, {1, 0})), 4, std::move(reply.first)}})
                  .ok());
  { auto gone = std::move(channel.first); }
  auto actor = std::make_unique<MessageActor>(std::make_unique<FakeTransport>(link_), ActorConfig{},
                                              std::move(channel.second), std::make_shared<LinkStats>());
  // Runs the actor to its end on this call, so every log line is written when it returns and the
  // last one can be checked by position.
  ASSERT_TRUE(runtime_.block_on(MessageActor::run(std::move(actor))).ok());
  auto r = reply.second.blocking_recv();
  // The outer result says that a reply was actually sent, and the inner one that it is an error.
  // An actor that merely dropped the reply channel would fail here.
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->error().is<ClientError::Disconnected>());
  EXPECT_TRUE(log_->contains(Level::Warn, log_target::kMessageActor,
                             "MessageActor channel closed with 1 pending requests (possible timeout or connection "
                             "failure)"));
  EXPECT_TRUE(log_->contains(Level::Debug, log_target::kMessageActor, "Notifying pending request seq=4 of shutdown"));
  EXPECT_EQ(log_->lines().back().message, "MessageActor stopped");
}

TEST_F(ActorTest, AbandonedUnretriedRequestIsForgotten) {
  auto config = testing::short_config(100, 0);
  // A 50 ms period lets the cleanup come round soon after the 100 ms limit, which keeps the test
  // short.
  config.cleanup_interval_ms = 50;
  auto h = start(config);
  auto r = runtime_.block_on(wait_reply(h, testing::shared(frame(proto::msg::kHeartbeat, 7, 1, {1, 0})), 7)).value();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<ClientError::OperationTimeout>());
  // Older than the request time-out plus one cleanup period, waiter gone.
  ASSERT_TRUE(testing::wait_until([&] {
    return log_->count_containing(Level::Debug, log_target::kMessageActor,
                                  "Dropping abandoned pending request seq=7") == 1;
  }));
  // A late answer now meets an empty table. The empty list in the warning confirms that the entry
  // is gone and not just marked as finished.
  FakeTransport::deliver(*link_, frame(proto::msg::kHeartbeatResp, 7, 1));
  ASSERT_TRUE(testing::wait_until([&] {
    return log_->contains(Level::Warn, log_target::kMessageActor,
                          "No pending request for seq=7, msg_type=0x05, pending_seqs=[]");
  }));
}

// A request its caller writes finds its answer even when the actor handles
// the answer before the write has returned; one the transport cannot take at
// once is written by the actor. Either way the answer ends its
// retransmission.
TEST_F(ActorTest, AnswerFindsTheRequestWhoeverWritesIt) {
  struct Case {
    const char* name;
    bool would_block;
  };
  for (const Case c : {Case{"written by its caller", false}, Case{"the transport would block", true}}) {
    SCOPED_TRACE(c.name);
    link_ = std::make_shared<FakeTransport::State>();
    link_->direct = true;
    link_->would_block = c.would_block;
    // The function is stored inside the state it uses, so it captures a plain pointer. A shared
    // pointer would make the state own itself and never be freed.
    link_->on_send = [link = link_.get()](const Bytes& f) {
      FakeTransport::deliver(*link, frame(proto::msg::kGetResp, header_of(f).seq, 4, {0, 0, 1, 0, 0, 42}));
      std::this_thread::sleep_for(30ms);  // the answer is there long before the write returns
    };
    log_.sink().clear();
    auto h = start(testing::short_config(400, 3));  // retransmits every 100 ms
    auto r = runtime_.block_on(h.request_frame(get_frame(4))).value();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->payload().back(), 42);
    // Retransmission would be due every 100 ms, so two dates pass in this sleep. A single sent
    // frame afterwards proves that the answer ended the tracking, even though it came before the
    // write had returned.
    std::this_thread::sleep_for(250ms);
    ASSERT_EQ(sent_count(), 1u);
    EXPECT_EQ(by_caller()[0], !c.would_block);
    EXPECT_EQ(log_->count_containing(Level::Warn, log_target::kMessageActor, "No pending request"), 0u);
    EXPECT_EQ(h.stats().requests.load(), 1u);
    EXPECT_EQ(h.stats().retries.load(), 0u);
  }
}

// While a frame handed to the actor waits to be written, requests of other
// threads queue behind it instead of writing past it; once nothing is queued
// any more, a caller writes its own again.
TEST_F(ActorTest, RequestsQueueBehindAWriteLeftToTheActor) {
  link_->direct = true;
  link_->hold_sends = true;
  link_->on_send = [link = link_.get()](const Bytes& f) {
    const auto h = header_of(f);
    // Only GET frames are answered. The stream data frame that blocks the queue passes through
    // here as well and must not produce a reply.
    if (h.msg_type == proto::msg::kGet) FakeTransport::deliver(*link, frame(proto::msg::kGetResp, h.seq, 4));
  };
  auto h = start(testing::short_config(2000, 3));
  auto data = runtime_.spawn(h.send_frame(testing::shared(frame(proto::msg::kStreamData, 0))));
  // The actor must be stuck in its write before the other callers start; otherwise they could find
  // the transport free and write their requests themselves.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lk(link_->m);
    return link_->send_held;
  }));
  constexpr std::size_t kCallers = 4;
  std::atomic<std::size_t> answered{0};
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      if (runtime_.block_on(h.request_frame(get_frame(4))).value().ok()) answered.fetch_add(1);
    });
  }
  // Each queued request takes one slot of the command channel. The data frame's command has
  // already been taken out by the actor, so exactly four slots are in use when all callers are
  // waiting.
  ASSERT_TRUE(testing::wait_until([&] { return h.commands().capacity() == h.commands().max_capacity() - kCallers; }));
  EXPECT_EQ(sent_count(), 0u);
  FakeTransport::release_sends(*link_);
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), kCallers);
  const auto frames = sent();
  ASSERT_EQ(frames.size(), kCallers + 1);
  EXPECT_EQ(header_of(frames[0]).msg_type, proto::msg::kStreamData);
  // All five frames, the data and the four requests behind it, went out through the actor.
  EXPECT_EQ(by_caller(), std::vector<bool>(kCallers + 1, false));

  // The queue is empty again, so this request takes the direct way. It would also be answered if
  // the actor wrote it, hence the separate check of who did.
  ASSERT_TRUE(runtime_.block_on(h.request_frame(get_frame(4))).value().ok());
  EXPECT_TRUE(by_caller().back());
  auto sent_data = runtime_
                       .block_on([](rt::JoinHandle<SendReply> j) -> rt::Task<SendReply> {
                         auto v = co_await j;
                         co_return std::move(v).value();
                       }(std::move(data)))
                       .value();
  EXPECT_TRUE(sent_data.ok());
}

// What happens while a caller is still writing its request: the actor's end,
// a receive error, due retransmissions, the caller's time limit and its
// cancellation wait for the write and then treat the request as any other;
// the transport outlives the write.
TEST_F(ActorTest, EventsWhileTheCallerWrites) {
  using Joined = kivo::Result<RequestReply, rt::JoinError>;
  struct Case {
    const char* name;
    ActorConfig config;
    std::uint8_t type;  // GET is retransmitted, HEARTBEAT is not
    // Runs while the write is held (`pending` is the caller's task).
    std::function<void(rt::JoinHandle<RequestReply>&)> during;
    std::optional<ClientError> error;  // none: the caller was cancelled
    std::uint64_t retries;
  };
  // Without retransmission checks the actor is free to take the event while
  // the write holds the table (a check would wait for it).
  auto unchecked = testing::short_config(2000, 3);
  unchecked.retry_enabled = false;
  const auto hold = [](std::chrono::milliseconds d) {
    return [d](rt::JoinHandle<RequestReply>&) { std::this_thread::sleep_for(d); };
  };
  // The held times are chosen against the limits. 250 ms is longer than the 200 ms between
  // retransmissions that 800 ms and 3 retries give, and 150 ms is longer than the 100 ms time
  // limit. Each event thus falls due while the write is still in progress.
  const Case cases[] = {
      {"the actor shuts down", unchecked, proto::msg::kHeartbeat,
       [this](rt::JoinHandle<RequestReply>&) {
         ASSERT_TRUE(handle_->commands().try_send(ActorCommand{command::Shutdown{}}).ok());
         std::this_thread::sleep_for(50ms);
       },
       ClientError::Disconnected{}, 0},
      {"the receive fails", unchecked, proto::msg::kHeartbeat,
       [this](rt::JoinHandle<RequestReply>&) {
         FakeTransport::fail_receive(*link_, TransportError::Io{"Input/output error"});
         std::this_thread::sleep_for(50ms);
       },
       ClientError(TransportError::Io{"Input/output error"}), 0},
      // Retransmission checks every 10 ms fall inside the write; the schedule
      // starts once it has returned.
      {"retransmissions fall due", testing::short_config(800, 3), proto::msg::kGet, hold(250ms),
       ClientError::OperationTimeout{}, 3},
      {"the time limit passes", testing::short_config(100, 0), proto::msg::kHeartbeat, hold(150ms),
       ClientError::OperationTimeout{}, 0},
      {"the caller is cancelled", testing::short_config(2000, 3), proto::msg::kGet,
       [](rt::JoinHandle<RequestReply>& pending) { pending.abort(); }, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_ = std::make_shared<FakeTransport::State>();
    link_->direct = true;
    // These live for one pass of the loop and the transport's callback refers to them. The pass
    // must not end before the actor has stopped, which the wait at its bottom ensures.
    std::atomic<bool> entered{false}, release{false};
    link_->on_send = [&](const Bytes&) {
      // The first write sets the flag and stays in the loop below. Later writes, which are
      // retransmissions, find it set and return at once.
      if (entered.exchange(true)) return;  // only the caller's own write is held
      while (!release.load()) std::this_thread::sleep_for(1ms);
    };
    log_.sink().clear();
    handle_ = start(c.config);
    // The first passes of the loop run the ticks due at once (the cleanup,
    // and the retransmission check when enabled, which takes the table), one
    // receive poll each; the next pass waits.
    const std::size_t first_passes = c.config.retry_enabled ? 3 : 2;
    ASSERT_TRUE(testing::wait_until([&] {
      std::lock_guard lk(link_->m);
      return link_->recv_polls >= first_passes;
    }));
    auto pending = runtime_.spawn(wait_reply(*handle_, testing::shared(frame(c.type, 1, 1, {1, 0})), 1));
    // From here the caller is known to be inside its write, so the event that follows cannot
    // happen before it.
    ASSERT_TRUE(testing::wait_until([&] { return entered.load(); }));
    c.during(pending);
    release = true;
    const Joined joined = runtime_
                              .block_on([](rt::JoinHandle<RequestReply> j) -> rt::Task<Joined> {
                                auto r = co_await j;
                                co_return r;
                              }(std::move(pending)))
                              .value();
    if (!c.error) {
      ASSERT_FALSE(joined.ok());
      EXPECT_TRUE(joined.error().is_cancelled());
      // Its answer still ends the retransmission, without a warning.
      FakeTransport::deliver(*link_, frame(proto::msg::kGetResp, 1, 1));
      ASSERT_TRUE(testing::wait_until([&] {
        return log_->contains(Level::Trace, log_target::kMessageActor, "Completed retry tracking for seq=1");
      }));
      EXPECT_EQ(log_->count_containing(Level::Warn, log_target::kMessageActor, "No pending request"), 0u);
    } else {
      ASSERT_TRUE(joined.ok());
      ASSERT_FALSE(joined->ok());
      EXPECT_EQ(joined->error().to_string(), c.error->to_string());
    }
    EXPECT_EQ(handle_->stats().retries.load(), c.retries);
    const auto callers = by_caller();
    // One original write plus the counted retransmissions: 4 frames in the case with 3 retries, 1
    // in the others.
    ASSERT_EQ(callers.size(), 1 + c.retries);
    EXPECT_TRUE(callers[0]);
    // Gives up the test's handle, so an actor that is still running sees its command channel end
    // and stops. In the shutdown and receive error cases it has been told to end already.
    handle_.reset();
    ASSERT_TRUE(testing::wait_until(
        [&] { return log_->contains(Level::Debug, log_target::kMessageActor, "MessageActor stopped"); }));
    // Checked after the actor's end, when it has let go of the transport. The flag would be set if
    // the transport had been destroyed while the caller was still inside the write.
    std::lock_guard lk(link_->m);
    EXPECT_FALSE(link_->destroyed_while_writing);
  }
}

// A device (or anyone sending from its address) floods fragments that never
// complete: what the link holds stays under the reassembler's budget.
class ActorFloodTest : public ::testing::Test {
 protected:
  // Info keeps the trace and debug output of more than 11,000 frames out of the capture, while
  // warnings, which the test counts, are still recorded.
  kivo::log::ScopedCapture log_{Level::Info};
  rt::Runtime runtime_ = rt::Runtime::multi_thread({.thread_name = "flood-test", .worker_threads = 2}).value();
  std::shared_ptr<FakeTransport::State> link_ = std::make_shared<FakeTransport::State>();
};

// Waits for the actor's confirmation and not only for the command to be queued, so fragments
// delivered after a true result meet a registered stream. False means that the command could not
// be queued or that the confirmation never came.
rt::Task<bool> register_stream(MessageActorHandle h, std::uint16_t id, StreamDispatcher d) {
  auto done = rt::oneshot::channel<kivo::Unit>();
  auto send = h.commands().send(ActorCommand{command::RegisterStream{id, std::move(d), std::move(done.first)}});
  auto queued = co_await send;
  if (!queued) co_return false;
  auto wait = done.second.recv();
  auto registered = co_await wait;
  co_return registered.ok();
}

TEST_F(ActorFloodTest, HeldBytesStayUnderTheBudgetOnUnsubscribedAndSubscribedStreams) {
  auto h = runtime_.block_on(testing::start_actor(std::make_unique<FakeTransport>(link_), ActorConfig{})).value();
  // Streams 1 to 4 are subscribed; stream 1 has a receiver that checks that
  // the link still delivers after each flood.
  auto channel = rt::broadcast::channel<SharedBytes>(64);
  auto rx = std::move(channel.second);
  for (std::uint16_t id = 1; id <= 4; ++id) {
    // Stream 1 gets a copy of the sender whose receiver the test reads. For the others the
    // receiver belongs to a temporary and is gone after this statement, so these streams are
    // registered but have nobody listening.
    auto dispatcher = id == 1 ? channel.first : rt::broadcast::channel<SharedBytes>(4).first;
    ASSERT_TRUE(runtime_.block_on(register_stream(h, id, std::move(dispatcher))).value());
  }
  const auto delivered_after_flood = [&](std::uint64_t marker) {
    // Also works as a barrier. Frames are handled in order, so once this small message is received
    // the actor has dealt with the whole flood before it, and the counters can be read without
    // waiting.
    FakeTransport::deliver(*link_, testing::data_frame(1, marker, Bytes{1, 2, 3}));
    for (;;) {
      auto got = rx.blocking_recv();
      if (!got.ok()) return false;
      if (**got == Bytes{1, 2, 3}) return true;
    }
  };

  // "Fragment 0 of 64" on stream ids nobody subscribed: nothing is held.
  std::mt19937 rng(21);
  std::uniform_int_distribution<std::uint16_t> unsubscribed(5, 65535);
  constexpr std::uint64_t kUnsubscribed = 5000;
  for (std::uint64_t i = 0; i < kUnsubscribed; ++i) {
    FakeTransport::deliver(*link_,
                           testing::fragment_frame({unsubscribed(rng), i, 65536, 0, 0, 64, testing::filled(1024, 0)}));
  }
  ASSERT_TRUE(delivered_after_flood(1));
  EXPECT_EQ(h.stats().fragment_bytes_peak.load(), 0u);
  EXPECT_EQ(h.stats().fragments_dropped.load(), kUnsubscribed);

  // 63 of 64 fragments of 100 messages on the subscribed streams: 6.3 MB
  // offered, more than the budget.
  for (std::uint64_t msg = 0; msg < 100; ++msg) {
    // Stops at index 62, so index 63 never comes and no message can complete and release its
    // bytes.
    for (std::uint16_t i = 0; i < 63; ++i) {
      // Messages 0, 1, 2, 3, 4 go to streams 1, 2, 3, 4, 1 and so on. Their ids start at 10,000,
      // well away from the markers 1 and 2. The offsets match a full message, 64 times 1024 being
      // 65536, so nothing but the missing part keeps them open.
      FakeTransport::deliver(*link_, testing::fragment_frame({static_cast<std::uint16_t>(1 + msg % 4), 10'000 + msg,
                                                              65536, i * 1024u, i, 64, testing::filled(1024, 0)}));
    }
  }
  ASSERT_TRUE(delivered_after_flood(2));
  const auto peak = h.stats().fragment_bytes_peak.load();
  EXPECT_LE(peak, message::kHeldBytesBudget);
  // Without a lower bound the check above would also pass if the fragments were simply thrown
  // away.
  EXPECT_GT(peak, message::kHeldBytesBudget / 2);  // the flood did fill it
  EXPECT_LE(h.stats().fragment_bytes_held.load(), message::kHeldBytesBudget);
  // Well-formed fragments, however many: no warning per frame.
  const auto lines = log_->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.level <= Level::Warn; }), 0);
}

// Every message type against the two sets, written out: HEARTBEAT, DISCOVER
// and the time messages are never retransmitted; nothing above 0x35 is either.
TEST(MessageTypeSets, RetryableRequestsAndResponses) {
  // Each value here has its successor among the responses, for example 0x20 and 0x21. The
  // remaining responses, 0x01, 0x05, 0x0D and 0x0F, belong to no retryable request.
  const std::set<std::uint8_t> retryable = {0x02, 0x06, 0x08, 0x0A, 0x20, 0x22, 0x30, 0x32, 0x34};
  const std::set<std::uint8_t> responses = {0x01, 0x03, 0x05, 0x07, 0x09, 0x0B, 0x0D,
                                            0x0F, 0x21, 0x23, 0x31, 0x33, 0x35};
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would never
  // end. Going through all 256 values also catches a type that is wrongly added to either set.
  for (int t = 0; t <= 0xFF; ++t) {
    const auto type = static_cast<std::uint8_t>(t);
    EXPECT_EQ(is_retryable_request(type), retryable.contains(type)) << fmt::format("0x{:02X}", t);
    EXPECT_EQ(is_response(type), responses.contains(type)) << fmt::format("0x{:02X}", t);
  }
}

}  // namespace
}  // namespace kivo_client::message
