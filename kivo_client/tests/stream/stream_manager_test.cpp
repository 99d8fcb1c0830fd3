// The stream manager against the device emulator: shared subscriptions and
// their cancels, publish streams, sends whole and in fragments, a lagging
// subscriber, the cancel-on-drop path of raw streams, and the heap that
// cancelled streams leave behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <malloc.h>

#include <map>
#include <string>

#include "kivo_client/frames.hpp"
#include "kivo_client/stream/manager.hpp"
#include "kivo_devsim/values.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/client/session_test_util.hpp"
#include "kivo_testing/instrumented.hpp"

namespace kivo_client::stream {
namespace {

using namespace testing::session_names;

// The manager logs under the first target and the drop of a RawStream under the second. The log
// checks compare the target too, so the two can't be swapped.
constexpr std::string_view kManager = "kivo_client::stream::manager";
constexpr std::string_view kStream = "kivo_client::stream";

// Root node 0 and node 5 ("left") both carry the burst-only stream "quiet"
// (resource 1); the root also has the publishable "sink" (resource 2).
constexpr const char* kProfile = R"({
  "name": "streams", "serial_number": "STREAMS0001", "model": "stream test", "device_type": 254,
  "firmware": "1.0.0",
  "nodes": [{"id": 0, "path": ""}, {"id": 5, "path": "left"}],
  "resources": [
    {"path": "quiet", "access": ["sub"], "schema_id": "0x0000", "format": "postcard", "node": ["", "left"],
     "stream": {"rate_hz": 0, "payload_size": 16, "pattern": "counter"}},
    {"path": "sink", "access": ["pub"], "schema_id": "0x0011", "format": "postcard"}
  ]
})";
// The profile gives node ids but no resource ids; these two agree with the order of its resource
// list, so keep them in step when that list changes.
constexpr std::uint16_t kQuiet = 1;
constexpr std::uint16_t kSink = 2;
constexpr std::uint16_t kLeft = 5;

// A plain copy of one stream's entry, which can be compared after the manager's lock has been
// released.
struct EntryView {
  std::uint32_t ref_count;
  std::uint16_t resource_id;
  std::uint16_t node_id;
  bool cancelled;
  StreamKind kind;
  bool operator==(const EntryView&) const = default;
};

// Copies the active and the cancelled streams into one map by id, under the manager's lock.
// Cancelled ones are written last, so they would win if an id were in both.
rt::Task<std::map<std::uint16_t, EntryView>> entries_of(StreamManager m) {
  auto locking = m.state().lock();
  auto state = co_await std::move(locking);
  std::map<std::uint16_t, EntryView> out;
  for (const auto& [id, e] : state->streams) out[id] = {e.ref_count, e.resource_id, e.node_id, false, e.kind};
  // A cancelled stream has no count, resource or kind to copy. Those fields get 0, 0 and
  // Subscription as fillers, even for a stream that was published.
  for (const auto& c : state->cancelled) out[c.id] = {0, 0, c.node_id, true, StreamKind::Subscription};
  co_return out;
}

rt::Task<StreamManager::Done> cancel_one(StreamManager m, std::uint16_t id) {
  auto locking = m.state().lock();
  auto state = co_await std::move(locking);
  // The lock guard itself is moved into cancel, so the state must not be used here after this
  // call.
  auto cancelling = StreamManager::cancel(m, std::move(state), id);
  auto done = co_await std::move(cancelling);
  co_return done;
}

// Works on "quiet" because its profile pattern is "counter": the first message holds 0, the next
// 1, and so on. The result is empty when the message yields no counter.
std::optional<std::uint32_t> counter_of(const SharedBytes& m) { return sim::message_counter(*m); }

class StreamManagerTest : public ::testing::Test {
 protected:
  // Starts the emulator and connects to it, over its pseudo-terminal when serial is set and over
  // UDP otherwise. Each test calls it first, since conn_ and manager_ are empty until then.
  void start(bool serial = false) {
    sim::Options o;
    auto p = sim::parse_profile(kProfile);
    ASSERT_TRUE(p.ok()) << p.error();
    o.profile = std::move(p).value();
    o.pty = serial;
    device_ = testing::start_emulator(std::move(o));
    ASSERT_TRUE(device_);
    // A heartbeat that a flooded link (thousands of stream frames ahead of
    // its answer) on a slow machine does not lose.
    auto options = testing::short_options();
    options.heartbeat_interval_ms = 1000;
    auto c = serial ? ProtocolConnection::connect_usb(device_->pty_path(), options)
                    : ProtocolConnection::connect_udp_addr(device_->udp_endpoint(), options);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    conn_.emplace(std::move(c).value());
    manager_.emplace(*conn_->stream_manager());
  }

  // Runs a coroutine on the connection's own runtime and hands back its result, so that the test
  // bodies can stay ordinary blocking code.
  template <class T>
  T run(rt::Task<T> t) {
    return testing::run_on(conn_->client().runtime, std::move(t));
  }
  // The path is "quiet" whatever the numbers are; tests choose the stream by resource and node.
  // Equal numbers join the stream that is already open.
  std::pair<std::uint16_t, StreamReceiver> subscribe(std::uint16_t resource, std::uint16_t node = 0) {
    auto r = run(manager_->subscribe("quiet", resource, node));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return std::move(r).value();
  }
  std::map<std::uint16_t, EntryView> entries() { return run(entries_of(*manager_)); }
  // The direction is the device's: this counts frames of one type that reached the emulator, since
  // it started. Tests that need the frames of one step take the difference.
  std::size_t rx(std::uint8_t type) const { return device_->count(sim::is_rx(type)); }
  // Takes over the subscription's receiver and ties it to the manager's cancel queue. From then on
  // dropping the RawStream is what cancels the subscription.
  RawStream raw(std::pair<std::uint16_t, StreamReceiver> sub) {
    return RawStream(nullptr, "quiet", std::move(sub.second), manager_->cancel_sender(), sub.first);
  }
  // Waits for a line that another task writes some time later, such as after a drop. Lines written
  // before an awaited call returns are checked with log_->contains directly.
  bool logged(Level level, std::string_view target, const std::string& line) {
    return wait_until([&] { return log_->contains(level, target, line); }, 5s);
  }

  // Members are destroyed in reverse order: the manager and the connection go before the device
  // they talk to, and the log capture goes last, so it outlives everything that may still write
  // lines.
  kivo::log::ScopedCapture log_{Level::Trace};
  std::unique_ptr<sim::Device> device_;
  std::optional<ProtocolConnection> conn_;
  std::optional<StreamManager> manager_;
};

// Polls `rx` until a message arrives (or a few seconds pass).
std::optional<SharedBytes> next_message(StreamReceiver& rx) {
  std::optional<SharedBytes> got;
  wait_until(
      [&] {
        // Every error counts as "nothing yet" and leads to another try. That includes a lag, so
        // messages lost to one are passed over without a sign.
        auto r = rx.try_recv();
        if (r) got = std::move(r).value();
        return got.has_value();
      },
      5s);
  return got;
}

TEST_F(StreamManagerTest, SubscribersOfOneResourceShareOneDeviceStream) {
  start();
  auto first = subscribe(kQuiet);
  // One message is sent and read before the second subscriber joins, so that the join can be shown
  // to start at counter 1 and not at 0.
  ASSERT_TRUE(device_->burst("quiet", 1).ok());
  auto before_join = next_message(first.second);
  ASSERT_TRUE(before_join);
  EXPECT_EQ(counter_of(*before_join), 0u);

  // Same resource and node as the first, so no second SUB goes out: the id is the same, the device
  // has still seen one SUB, and the count rises to 2.
  auto second = subscribe(kQuiet);
  EXPECT_EQ(second.first, first.first);
  EXPECT_EQ(rx(msg::kSub), 1u);
  EXPECT_TRUE(log_->contains(Level::Debug, kManager,
                             fmt::format("Joining existing active stream for quiet (resource_id=1, stream_id={}, "
                                         "ref_count=2) without wire SUB",
                                         first.first)));
  EXPECT_EQ(entries().at(first.first), (EntryView{2, kQuiet, 0, false, StreamKind::Subscription}));

  // The joining subscriber sees only what is sent after it joined.
  ASSERT_TRUE(device_->burst("quiet", 1).ok());
  auto joined = next_message(second.second);
  ASSERT_TRUE(joined);
  EXPECT_EQ(counter_of(*joined), 1u);
  auto shared = next_message(first.second);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->get(), joined->get());  // one vector for every subscriber

  const std::uint16_t id = first.first;
  // Held in optionals so that each can be dropped at a chosen moment.
  std::optional<RawStream> a(raw(std::move(first)));
  std::optional<RawStream> b(raw(std::move(second)));
  a.reset();
  // The cancel runs in the background after the drop. Waiting for its log line first is what gives
  // the next check a meaning: without it, a count of 0 CANCEL frames could just mean that it was
  // too early to tell.
  EXPECT_TRUE(logged(Level::Debug, kManager, fmt::format("Stream {} ref_count decreased to 1, skip cancel", id)));
  EXPECT_EQ(rx(msg::kCancel), 0u);
  // The last subscriber leaves, the count goes from 1 to 0, and only now does a CANCEL reach the
  // device.
  b.reset();
  EXPECT_TRUE(logged(Level::Debug, kManager, fmt::format("Cancelled stream {}", id)));
  EXPECT_EQ(rx(msg::kCancel), 1u);
  EXPECT_TRUE(entries().at(id).cancelled);

  // A cancelled stream is never joined again.
  auto again = subscribe(kQuiet);
  EXPECT_NE(again.first, id);
  EXPECT_EQ(rx(msg::kSub), 2u);
}

TEST_F(StreamManagerTest, OneResourceOnTwoNodesOpensTwoStreams) {
  start();
  auto root = subscribe(kQuiet, 0);
  // Streams are shared by resource and node together, so the same resource on another node needs a
  // SUB of its own.
  auto left = subscribe(kQuiet, kLeft);
  EXPECT_NE(root.first, left.first);
  EXPECT_EQ(rx(msg::kSub), 2u);
  const auto subs = device_->frames(sim::is_rx(msg::kSub));
  ASSERT_EQ(subs.size(), 2u);
  // The node is read from the frame header, the resource from the body. The second recorded SUB is
  // the one for "left".
  EXPECT_EQ(subs[1].header->node_id, kLeft);
  auto body = proto::decode_body<proto::SubReqBody>(subs[1].payload());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->version, 1);
  EXPECT_EQ(body->resource_id, kQuiet);
  EXPECT_EQ(body->param, 100);
  EXPECT_EQ(body->request_id, 2);  // the manager's second request
}

TEST_F(StreamManagerTest, CancelAnsweredWithAnErrorStillUnregisters) {
  start();
  auto sub = subscribe(kQuiet);
  const std::uint16_t id = sub.first;
  // Makes the device answer the CANCEL with status 12. The cancel still returns ok and the stream
  // ends up as cancelled; the refusal shows only as a warning.
  device_->add_fault({sim::FaultKind::Status, msg::kCancelResp, 1, 12});
  auto done = run(cancel_one(*manager_, id));
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_TRUE(log_->contains(Level::Warn, kManager, fmt::format("Cancel stream {} failed: status_code=12", id)));
  // This line comes from the message actor, which may get to it after cancel has returned, hence
  // the wait.
  EXPECT_TRUE(logged(Level::Debug, "kivo_client::message::actor",
                     fmt::format("Unregistering stream dispatcher for stream_id={}", id)));
  EXPECT_TRUE(entries().at(id).cancelled);
  EXPECT_EQ(rx(msg::kCancel), 1u);

  // Cancelled or unknown ids, and a cancel of all with nothing active, send nothing.
  for (const std::uint16_t skip : {id, std::uint16_t{999}}) {
    ASSERT_TRUE(run(cancel_one(*manager_, skip)).ok());
    EXPECT_TRUE(log_->contains(Level::Debug, kManager, fmt::format("Stream {} not active, skip cancel", skip)));
  }
  // Has no active stream to work on: the one above is already cancelled, so there is neither a
  // "Cancelling" line nor a second CANCEL frame.
  run(manager_->cancel_all());
  EXPECT_EQ(log_->count_containing(Level::Debug, kManager, "Cancelling "), 0u);
  EXPECT_EQ(rx(msg::kCancel), 1u);
}

// A refusal that says the stream no longer runs on the device is no failure:
// a debug line with the reason; any other refusal stays a warning.
TEST_F(StreamManagerTest, RefusedCancelOfAStreamTheDeviceEndedIsLoggedAtDebug) {
  struct Case {
    std::uint16_t status;
    bool already_ended;
    const char* reason;
  };
  const Case cases[] = {
      {9, true, "Stream not found"},
      {7, true, "Session expired"},
      {17, true, "Session not found"},
      {18, true, "Invalid session"},
      {1, false, ""},
      {4, false, ""},
      {12, false, ""},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each round opens a new stream, as the one before is cancelled and can't be joined. Its new
    // id also keeps log lines of earlier rounds from matching below.
    auto sub = subscribe(kQuiet);
    const std::uint16_t id = sub.first;
    device_->add_fault({sim::FaultKind::Status, msg::kCancelResp, 1, c.status});
    ASSERT_TRUE(run(cancel_one(*manager_, id)).ok());
    const auto warning = fmt::format("Cancel stream {} failed: status_code={}", id, c.status);
    const auto ended =
        fmt::format("Cancel stream {}: the device had already ended it (status_code={}: {})", id, c.status, c.reason);
    // The two checks are opposites, so each status must give exactly one of the two lines. The
    // reason is empty for statuses that are expected to give the warning.
    EXPECT_EQ(log_->contains(Level::Warn, kManager, warning), !c.already_ended);
    EXPECT_EQ(log_->contains(Level::Debug, kManager, ended), c.already_ended);
    EXPECT_TRUE(entries().at(id).cancelled);
  }
}

// The refusal seen on disconnect: the session ended on the device (here by
// a DISCONNECT) before the cancel of one of its streams arrived.
TEST_F(StreamManagerTest, CancelAfterTheSessionEndedIsNoWarning) {
  start();
  auto sub = subscribe(kQuiet);
  const std::uint16_t id = sub.first;
  // The DISCONNECT is built by hand and sent through the message actor, past the stream manager.
  // The manager therefore still counts the stream as active and sends its CANCEL to a device that
  // has no session any more.
  auto bye = build_body_frame<proto::WireFrame, 8>(msg::kDisconnect, *conn_->session_id(), 0, 0,
                                                   proto::DisconnectReqBody{proto::kBodyVersion, 0});
  ASSERT_TRUE(bye.ok());
  auto answered = run(conn_->client().actor.request_frame(std::move(bye).value()));
  ASSERT_TRUE(answered.ok()) << answered.error().to_string();
  // Makes sure that the session is gone before the cancel is sent; otherwise the device would
  // simply accept it.
  ASSERT_FALSE(device_->session().has_value());

  ASSERT_TRUE(run(cancel_one(*manager_, id)).ok());
  EXPECT_TRUE(log_->contains(
      Level::Debug, kManager,
      fmt::format("Cancel stream {}: the device had already ended it (status_code=17: Session not found)", id)));
  EXPECT_EQ(log_->count_containing(Level::Warn, kManager, "Cancel stream"), 0u);
  EXPECT_TRUE(entries().at(id).cancelled);
}

// What stays of a cancelled stream is its id and node: a second cancel is
// skipped, and a late send still goes to that node.
TEST_F(StreamManagerTest, ACancelledStreamKeepsOnlyItsIdAndNode) {
  start();
  auto left = subscribe(kQuiet, kLeft);
  const std::uint16_t id = left.first;
  ASSERT_TRUE(run(cancel_one(*manager_, id)).ok());
  // The two zeros are the fillers of entries_of. Only the id, the node and the cancelled state
  // come from the manager.
  EXPECT_EQ(entries().at(id), (EntryView{0, 0, kLeft, true, StreamKind::Subscription}));
  ASSERT_TRUE(run(cancel_one(*manager_, id)).ok());
  EXPECT_TRUE(log_->contains(Level::Debug, kManager, fmt::format("Stream {} not active, skip cancel", id)));
  EXPECT_EQ(rx(msg::kCancel), 1u);

  // A send on a cancelled id is accepted, unlike one on an id never opened, which fails with "not
  // found". The kept node is what allows it: the frame still has to carry node 5 in its header.
  ASSERT_TRUE(run(manager_->send(id, testing::Bytes{1, 2, 3})).ok());
  const auto late = device_->wait_frame(sim::is_rx(msg::kStreamData), 2s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->header->node_id, kLeft);
}

TEST_F(StreamManagerTest, PublishStreamsAreNeverJoined) {
  start();
  auto pub = run(manager_->publish("sink", kSink, 0));
  ASSERT_TRUE(pub.ok()) << pub.error().to_string();
  EXPECT_TRUE(
      log_->contains(Level::Debug, kManager, fmt::format("Publishing to sink (resource_id=2, stream_id={})", *pub)));
  // The entry of a publish stream holds resource 0, although "sink" is resource 2. A subscription
  // to resource 0 on node 0 would thus match it by its numbers, and only the kind keeps the two
  // apart.
  const EntryView publish_entry{1, 0, 0, false, StreamKind::Publish};
  EXPECT_EQ(entries().at(*pub), publish_entry);

  // Resource 0 on the same node: asked of the device, not joined.
  auto sub = run(manager_->subscribe("zero", 0, 0));
  ASSERT_FALSE(sub.ok());
  // Status 3 is the device's answer, which shows that the manager asked instead of joining. The
  // refused subscription leaves the table as it was.
  EXPECT_EQ(sub.error(), ClientError(ClientError::Protocol{"SUB failed: status_code=3"}));
  EXPECT_EQ(rx(msg::kSub), 1u);
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries().at(*pub), publish_entry);

  // Every publish asks the device.
  auto second = run(manager_->publish("sink", kSink, 0));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *pub);
  EXPECT_EQ(rx(msg::kPub), 2u);
}

TEST_F(StreamManagerTest, RefusedSubscriptionRecordsNothing) {
  start();
  // The device itself refuses this one with status 4. The publish below would be accepted, so its
  // refusal has to be forced with a fault.
  auto sub = run(manager_->subscribe("sink", kSink, 0));  // publish-only resource
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error(), ClientError(ClientError::Protocol{"SUB failed: status_code=4"}));
  EXPECT_TRUE(entries().empty());
  device_->add_fault({sim::FaultKind::Status, msg::kPubResp, 1, 20});
  auto pub = run(manager_->publish("sink", kSink, 0));
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error(), ClientError(ClientError::Protocol{"PUB failed: status_code=20"}));
  EXPECT_TRUE(entries().empty());
}

TEST_F(StreamManagerTest, SendsWholeOrInFragments) {
  start();
  auto pub = run(manager_->publish("sink", kSink, 0));
  ASSERT_TRUE(pub.ok());
  const std::uint16_t id = *pub;
  struct Case {
    std::size_t size;
    std::size_t data_frames;
    std::size_t fragment_frames;
  };
  // 1400 bytes is the most that goes out whole. Above that a message is cut into parts of 1024
  // bytes: 1401 needs 2 and 65536 needs exactly 64. An empty message still sends one frame.
  for (const Case c : {Case{0, 1, 0}, Case{1400, 1, 0}, Case{1401, 0, 2}, Case{65536, 0, 64}}) {
    SCOPED_TRACE(c.size);
    // The device's counters run on through all cases, so each case compares with the values before
    // it.
    const std::size_t data_before = rx(msg::kStreamData);
    const std::size_t fragments_before = rx(msg::kStreamFragment);
    const std::size_t published = device_->published().size();
    // The fill byte differs from case to case: 1400 % 251 = 145, 1401 % 251 = 146, 65536 % 251 =
    // 25. Data left from an earlier case wouldn't compare equal.
    const auto data = testing::Bytes(c.size, static_cast<std::uint8_t>(c.size % 251));
    auto sent = run(manager_->send(id, data));
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    // The device lists a message once it has all of it, so after this wait the frame counts are
    // complete.
    ASSERT_TRUE(wait_until([&] { return device_->published().size() == published + 1; }, 5s));
    EXPECT_EQ(rx(msg::kStreamData) - data_before, c.data_frames);
    EXPECT_EQ(rx(msg::kStreamFragment) - fragments_before, c.fragment_frames);
    const auto got = device_->published().back();
    EXPECT_EQ(got.stream_id, id);
    EXPECT_EQ(got.data, data);
    EXPECT_EQ(got.fragments, c.fragment_frames);
    if (c.fragment_frames) {
      EXPECT_TRUE(log_->contains(
          Level::Debug, kManager,
          fmt::format("Sending {} fragments for stream_id={}, data_len={}", c.fragment_frames, id, c.size)));
    } else {
      // A whole message has 10 bytes in front of its data, so 1400 bytes make a payload of 1410.
      EXPECT_EQ(device_->frames(sim::is_rx(msg::kStreamData)).back().payload().size(), 10 + c.size);
    }
  }

  const std::size_t frames_before = rx(msg::kStreamData) + rx(msg::kStreamFragment);
  // 65537 bytes would need 65 parts, one more than allowed. The sum taken before is compared at
  // the end, so neither this send nor the one on the unknown id may have put a frame on the wire.
  auto too_big = run(manager_->send(id, testing::Bytes(65537)));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), ClientError(ClientError::Protocol{"Fragmentation failed: TooManyFragments"}));
  auto unknown = run(manager_->send(77, testing::Bytes(3)));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), ClientError(ClientError::Protocol{"Stream 77 not found"}));
  EXPECT_EQ(manager_->send_blocking(conn_->client().runtime, id, {1, 2, 3}), StreamManager::Done(kivo::Unit{}));
  // The third data frame in this test: the cases of 0 and 1400 bytes sent one each, and this is
  // the blocking send.
  ASSERT_TRUE(device_->wait_count(sim::is_rx(msg::kStreamData), 3, 2s));
  EXPECT_EQ(rx(msg::kStreamData) + rx(msg::kStreamFragment), frames_before + 1);
}

TEST(FragmentTest, FramesOfOneMessage) {
  testing::Bytes data(1401);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // In order: session, node, stream, timestamp, first sequence number, data. The values all
  // differ, so two swapped arguments would show in the checks below.
  auto frames = fragment_message(0xAABBCCDD, 3, 9, 123456789, 1000, data);
  ASSERT_TRUE(frames.ok());
  ASSERT_EQ(frames->size(), 2u);
  for (std::size_t i = 0; i < frames->size(); ++i) {
    auto f = proto::WireFrame::decode((*frames)[i]);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->header.msg_type, msg::kStreamFragment);
    EXPECT_EQ(f->header.session_id, 0xAABBCCDDu);
    EXPECT_EQ(f->header.node_id, 3);
    // Each fragment takes a sequence number of its own, counted up from the one passed in: 1000,
    // then 1001.
    EXPECT_EQ(f->header.seq, 1000 + i);
    auto h = proto::decode_body<proto::FragmentedStreamDataHeader>(f->payload());
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->stream_id, 9);
    EXPECT_EQ(h->timestamp, 123456789u);
    EXPECT_EQ(h->total_len, 1401u);
    EXPECT_EQ(h->offset, i * 1024);
    EXPECT_EQ(h->fragment_index, i);
    EXPECT_EQ(h->total_fragments, 2);
    // Postcard integers vary in length with their value, so the header has no fixed size. Encoding
    // it again tells where the data starts.
    const auto header_len = kivo_core::codec::postcard_size(*h);
    const auto part = f->payload().subspan(header_len);
    // The first part is full and the second has the rest, 1401 - 1024 = 377.
    const std::size_t expected_len = i == 0 ? 1024 : 377;
    ASSERT_EQ(part.size(), expected_len);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + static_cast<std::ptrdiff_t>(i * 1024)));
  }
  // The limit is 64 parts of 1024 bytes, which is 65536 bytes. One byte more would need a 65th
  // part, and the whole message is refused.
  EXPECT_EQ(fragment_message(1, 0, 1, 0, 0, testing::Bytes(65536))->size(), 64u);
  auto refused = fragment_message(1, 0, 1, 0, 0, testing::Bytes(65537));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FragmentError::TooManyFragments);
  EXPECT_EQ(to_string(FragmentError::TooManyFragments), "TooManyFragments");
}

TEST_F(StreamManagerTest, StalledSubscriberLagsThenGetsTheOldestHeld) {
  start(/*serial=*/true);  // the serial link loses nothing
  auto stalled = subscribe(kQuiet);
  // Joins the same stream, so both receivers are fed by the same 3000 messages. This one is read
  // all the time, the other not at all.
  auto reader = subscribe(kQuiet);
  ASSERT_TRUE(device_->burst("quiet", 3000).ok());

  // The reader keeps up (or lags by itself) until the last message is in.
  std::optional<std::uint32_t> last;
  ASSERT_TRUE(wait_until(
      [&] {
        for (;;) {
          auto r = reader.second.try_recv();
          if (r) {
            last = counter_of(*r);
            continue;
          }
          // A lag only means that messages were skipped, so reading goes on at once. Any other
          // error, such as an empty queue, ends this pass, and the next one tries again.
          if (r.error().kind != rt::broadcast::TryRecvError::Kind::Lagged) break;
        }
        return last == 2999u;
      },
      30s));

  // All 3000 messages are in by now, as the reader has seen counter 2999. A receiver can fall 1024
  // messages behind: the first 1976 are gone, the error says so once, and the next read gives the
  // oldest one held, counter 1976. Messages 1976 to 2999 are those 1024.
  auto lagged = stalled.second.try_recv();
  ASSERT_FALSE(lagged.ok());
  EXPECT_EQ(lagged.error(), (rt::broadcast::TryRecvError{rt::broadcast::TryRecvError::Kind::Lagged, 1976}));
  auto oldest = stalled.second.try_recv();
  ASSERT_TRUE(oldest.ok());
  EXPECT_EQ(counter_of(*oldest), 1976u);
}

TEST(RawStreamTest, DropQueuesTheCancel) {
  kivo::log::ScopedCapture log(Level::Debug);
  // The test keeps the receiving end itself, so no worker takes the ids out and the queue shows
  // exactly what the drop put in.
  auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(kCancelQueueCapacity);
  auto [stx, srx] = rt::broadcast::channel<SharedBytes>(4);
  {
    RawStream stream(std::make_shared<int>(1), "some/path", std::move(srx), tx, 7);
    RawStream moved(std::move(stream));  // only the last holder cancels
    EXPECT_EQ(moved.path(), "some/path");
    EXPECT_EQ(moved.stream_id(), 7);
  }
  auto queued = rx.try_recv();
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(*queued, 7);
  // Both objects have been destroyed by now. A second id in the queue would mean that the one
  // moved from had cancelled too.
  EXPECT_FALSE(rx.try_recv().ok());
}

TEST(RawStreamTest, DropAfterTheCancelWorkerIsGone) {
  kivo::log::ScopedCapture log(Level::Debug);
  auto runtime = rt::Runtime::multi_thread({.thread_name = "raw-drop", .worker_threads = 1}).value();
  // The drop reports a closed queue in two ways: as a warning when it happens inside a runtime,
  // and as a debug line when there is none.
  for (const bool in_runtime : {false, true}) {
    // The receiver is then moved into a block that ends at once, which closes the queue while the
    // sender is still in use.
    auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(kCancelQueueCapacity);
    auto [stx, srx] = rt::broadcast::channel<SharedBytes>(4);
    { auto gone = std::move(rx); }
    auto stream = std::make_unique<RawStream>(nullptr, "p", std::move(srx), tx, 7);
    if (in_runtime) {
      // The stream is passed as a parameter, so the coroutine's own frame owns it, and the reset
      // inside runs while the runtime is executing the coroutine.
      struct Drop {
        static rt::Task<void> run(std::unique_ptr<RawStream> s) {
          s.reset();
          co_return;
        }
      };
      ASSERT_TRUE(runtime.block_on(Drop::run(std::move(stream))).ok());
      EXPECT_TRUE(wait_until(
          [&] { return log->contains(Level::Warn, kStream, "Failed to send cancel for stream 7: channel closed"); }));
    } else {
      stream.reset();
      // Checked without waiting: outside a runtime the line must be there when the reset returns.
      EXPECT_TRUE(log->contains(Level::Debug, kStream,
                                "Failed to send cancel for stream 7 (no async context): channel closed"));
    }
  }
}

// The sanitizers' allocators hold freed blocks back: the heap in use says
// nothing about what the program keeps.
constexpr bool kHeapIsMeasurable = !kivo_testing::kInstrumented;

std::size_t heap_in_use() {
  // Trimming first returns unused memory to the system. The value read after it counts bytes in
  // allocated blocks, not what the process holds in total.
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// What a cancelled stream leaves behind: opening and cancelling one
// subscription again and again on one connection (each time a stream of a
// new id) keeps the heap bounded.
TEST(StreamManagerMemory, OpenAndCancelCyclesOnOneConnectionKeepTheHeapBounded) {
  // Sets up its own device and connection without the fixture, whose log capture at Trace level
  // would keep a line for every step and make the heap grow by itself.
  sim::Options o;
  auto p = sim::parse_profile(kProfile);
  ASSERT_TRUE(p.ok()) << p.error();
  o.profile = std::move(p).value();
  o.pty = false;
  o.record_limit = 64;  // the emulator's own record of frames stays small
  auto device = testing::start_emulator(std::move(o));
  ASSERT_TRUE(device);
  auto c = ProtocolConnection::connect_udp_addr(device->udp_endpoint(), testing::short_options());
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  auto manager = *c->stream_manager();
  const auto& runtime = c->client().runtime;
  // One round: subscribe, then cancel the id just received. The first error ends the round and is
  // returned.
  auto cycle = [&]() -> StreamManager::Done {
    auto sub = testing::run_on(runtime, manager.subscribe("quiet", kQuiet, 0));
    if (!sub) return kivo::err(std::move(sub).error());
    return testing::run_on(runtime, cancel_one(manager, sub->first));
  };

  // These rounds come before the first measurement, so that memory allocated once, on first use,
  // isn't counted as growth.
  constexpr int kWarmUp = 200;
  // Under a sanitizer, where the heap cannot be measured, a few cycles still
  // check the path.
  constexpr int kCycles = kHeapIsMeasurable ? 10'000 : 300;
  for (int i = 0; i < kWarmUp; ++i) {
    auto done = cycle();
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }
  const std::size_t before = heap_in_use();
  for (int i = 0; i < kCycles; ++i) {
    auto done = cycle();
    ASSERT_TRUE(done.ok()) << i << ": " << done.error().to_string();
  }
  // Signed, because the heap may also be smaller than before.
  const long long growth = static_cast<long long>(heap_in_use()) - static_cast<long long>(before);
  RecordProperty("heap_growth_bytes", std::to_string(growth));
  // Shows that each cancel also ended its stream on the device, not only in the manager.
  EXPECT_TRUE(device->streams().empty());
  // Comes after the cycles and the check on the device, so a sanitizer run still covers those and
  // skips only the bound.
  if (!kHeapIsMeasurable) GTEST_SKIP() << "heap growth " << growth << " bytes; not bounded under a sanitizer";
  // The bound is 1 MiB for 10,000 streams, about 104 bytes for each. Keeping a whole entry or a
  // message buffer per cancelled stream would soon exceed it.
  EXPECT_LT(growth, 1 << 20) << "the heap grew by " << growth << " bytes over " << kCycles << " streams";
}

}  // namespace
}  // namespace kivo_client::stream
