// Typed and raw streams over a broadcast channel and a cancel queue of their
// own: receiving with and without waiting, lag, end of stream, decode
// failures, and the cancel sent when a stream is destroyed on a plain thread,
// on a runtime worker and inside a blocking wait on a runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/stream/typed_stream.hpp"
#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_client::stream {
namespace {

namespace rt = kivo::rt;
using kivo::log::Level;
using kivo_testing::wait_until;
using namespace std::chrono_literals;

// The payload is const behind a shared pointer, so several receivers can hold the same bytes and a
// test can compare addresses to tell a shared message from a copied one.
SharedBytes shared(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

SharedBytes postcard_of(std::uint32_t v) { return shared(kivo_core::codec::encode_postcard(v)); }

// A device stream as the link keeps it: the broadcast sender and the cancel
// queue's receiving side.
struct Link {
  // Both channels are split into optionals so that a test can end one side at a chosen moment:
  // resetting tx closes the broadcast, and resetting cancel_rx closes the cancel queue while
  // streams still hold senders to it.
  explicit Link(std::size_t capacity = 16, std::size_t cancel_capacity = kCancelQueueCapacity) {
    auto [t, r] = rt::broadcast::channel<SharedBytes>(capacity);
    auto [ct, cr] = rt::mpsc::channel<std::uint16_t>(cancel_capacity);
    tx.emplace(std::move(t));
    first_rx.emplace(std::move(r));
    cancel_tx.emplace(std::move(ct));
    cancel_rx.emplace(std::move(cr));
  }

  // The first stream takes the receiver made together with the channel. Later ones subscribe
  // afresh, so they must be created before the messages they are meant to see. Every stream sends
  // its cancels to the one queue behind cancel_tx.
  template <class T = std::uint32_t>
  Stream<T> stream(std::uint16_t id = 7, DataFormat format = DataFormat::Postcard) {
    if (first_rx) {
      StreamReceiver rx = std::move(*first_rx);
      first_rx.reset();
      return Stream<T>(std::move(rx), *cancel_tx, id, format);
    }
    return Stream<T>(tx->subscribe(), *cancel_tx, id, format);
  }
  // Draws on the same first_rx as stream(), so whichever of the two is called first gets the
  // original receiver.
  RawStream raw(std::uint16_t id = 7) {
    if (first_rx) {
      StreamReceiver rx = std::move(*first_rx);
      first_rx.reset();
      return RawStream(nullptr, "raw/path", std::move(rx), *cancel_tx, id);
    }
    return RawStream(nullptr, "raw/path", tx->subscribe(), *cancel_tx, id);
  }
  // A failed ASSERT here leaves only this helper: the failure is recorded, but the calling test
  // runs on.
  void send(SharedBytes m) { ASSERT_TRUE(tx->send(std::move(m)).ok()); }
  // The cancels queued so far.
  std::vector<std::uint16_t> cancels() {
    std::vector<std::uint16_t> out;
    // Reading empties the queue, so a second call returns only the cancels queued since the first.
    for (auto got = cancel_rx->try_recv(); got.ok(); got = cancel_rx->try_recv()) out.push_back(*got);
    return out;
  }

  std::optional<StreamSender> tx;
  std::optional<StreamReceiver> first_rx;
  std::optional<CancelSender> cancel_tx;  // the link's own handle
  std::optional<CancelReceiver> cancel_rx;
};

// ---- receiving -------------------------------------------------------------------

TEST(TypedStream, TryRecvOnAnOpenStreamWithNothingPending) {
  kivo::log::ScopedCapture log(Level::Trace);
  Link link;
  auto s = link.stream();
  // Asked twice, since NoData describes the moment and must not end the stream.
  for (int i = 0; i < 2; ++i) {
    auto got = s.try_recv();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ClientError(ClientError::NoData{}));
  }
  EXPECT_TRUE(log->lines().empty());
}

TEST(TypedStream, HeldMessagesThenDisconnectedOnceTheLinkCloses) {
  kivo::log::ScopedCapture log(Level::Trace);
  Link link;
  auto s = link.stream();
  link.send(postcard_of(1));
  link.send(postcard_of(2));
  // The sender goes while two messages are still unread. They must come out before the end of the
  // stream is reported.
  link.tx.reset();
  for (const std::uint32_t want : {1u, 2u}) {
    auto got = s.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  // The end is lasting: each further read reports Disconnected again, and so does a waiting
  // recv(), which must return instead of hanging.
  for (int i = 0; i < 3; ++i) {
    auto got = s.try_recv();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ClientError(ClientError::Disconnected{}));
  }
  auto waited = rt::wait_blocking(s.recv());
  ASSERT_TRUE(waited.ok());
  ASSERT_FALSE(waited->ok());
  EXPECT_EQ(waited->error(), ClientError(ClientError::Disconnected{}));
  EXPECT_TRUE(log->lines().empty());
}

// A stream 10 messages behind a channel of 4, read with and without waiting.
TEST(TypedStream, LagReportsTheSkippedCountOnceThenTheOldestHeld) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "recv" : "try_recv");
    kivo::log::ScopedCapture log(Level::Trace);
    Link link(4);
    auto s = link.stream();
    // The channel keeps the newest 4 of these 14 messages, 10 to 13. Messages 0 to 9 are
    // overwritten unread, hence Lagged{10}, and reading resumes at 10.
    for (std::uint32_t i = 0; i < 14; ++i) link.send(postcard_of(i));
    auto next = [&]() -> kivo::Result<std::uint32_t, ClientError> {
      if (!waiting) return s.try_recv();
      auto r = rt::wait_blocking(s.recv());
      // A failure of the blocking wait itself is folded into Disconnected, which matches none of
      // the results expected below and so still fails the test.
      if (!r.ok()) return kivo::err(ClientError(ClientError::Disconnected{}));
      return std::move(r).value();
    };
    auto lagged = next();
    ASSERT_FALSE(lagged.ok());
    EXPECT_EQ(lagged.error(), ClientError(ClientError::Lagged{10}));
    for (std::uint32_t want = 10; want < 14; ++want) {
      auto got = next();
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, want);
    }
    // The gap is logged once, when it is reported; the four reads after it add no line.
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_EQ(lines[0].target, log_target::kStream);
    EXPECT_EQ(lines[0].message, "Stream receiver lagged by 10 messages");
  }
}

TEST(TypedStream, UndecodableMessageIsAnErrorAndTheNextOneFollows) {
  Link link;
  auto s = link.stream();
  // Two payloads that are no postcard u32: an empty one, and 0xFF, whose top bit announces another
  // varint byte that never comes. Each is followed by a good message, so the first pair tests
  // try_recv() and the second recv().
  link.send(shared({}));
  link.send(postcard_of(5));
  link.send(shared({0xFF}));
  link.send(postcard_of(6));
  auto bad = s.try_recv();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ClientError(ClientError::DeserializeError{}));
  auto good = s.try_recv();
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5u);
  auto bad_waited = rt::wait_blocking(s.recv());
  ASSERT_TRUE(bad_waited.ok());
  EXPECT_EQ(*bad_waited, Stream<std::uint32_t>::Recv::Output(kivo::err(ClientError::DeserializeError{})));
  auto good_waited = rt::wait_blocking(s.recv());
  ASSERT_TRUE(good_waited.ok());
  EXPECT_EQ(*good_waited, Stream<std::uint32_t>::Recv::Output(6u));
}

TEST(TypedStream, DecodesByTheStreamsDataFormat) {
  kivo_core::schemas::EffortLimitVec value{{0.5f, 2.0f}};
  Link link;
  auto as_json = link.stream<kivo_core::schemas::EffortLimitVec>(7, DataFormat::Json);
  // Both streams exist before the send, so each receives the same message. One parses it as JSON,
  // the other takes it as plain bytes and must give back the text unchanged.
  auto as_bytes = link.stream<kivo_core::schemas::Vec<kivo_core::schemas::u8>>(7, DataFormat::LeBytes);
  const std::string text = kivo_core::codec::encode_json(value);
  link.send(shared(std::vector<std::uint8_t>(text.begin(), text.end())));
  auto got = as_json.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, value);
  auto raw = as_bytes.try_recv();
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::string(raw->begin(), raw->end()), text);
  EXPECT_EQ(as_json.data_format(), DataFormat::Json);
  EXPECT_EQ(as_json.stream_id(), 7);
}

// A message sent while a receive waits on a runtime worker wakes it.
rt::Task<kivo::Result<std::uint32_t, ClientError>> receive_one(Stream<std::uint32_t>* s) {
  auto got = co_await s->recv();
  co_return got;
}

TEST(TypedStream, RecvWaitsForTheNextMessage) {
  auto runtime = rt::Runtime::multi_thread({.thread_name = "stream-recv", .worker_threads = 1}).value();
  Link link;
  auto s = link.stream();
  // The task borrows the stream by pointer, so it has to be joined before s goes out of scope.
  auto receiving = runtime.spawn(receive_one(&s));
  link.send(postcard_of(77));
  auto joined = rt::wait_blocking(receiving);
  // Three results are nested here: the blocking wait, the join of the task, and what the stream
  // returned.
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined->ok());
  ASSERT_TRUE(joined->value().ok());
  EXPECT_EQ(joined->value().value(), 77u);
}

TEST(TypedStream, AnAbandonedWaitConsumesNothing) {
  Link link;
  auto s = link.stream();
  // Nothing has been sent, so the timeout drops the pending receive after 20 ms. The message sent
  // afterwards must still be there for the next read.
  auto gave_up = rt::wait_blocking(rt::timeout(20ms, s.recv()));
  ASSERT_TRUE(gave_up.ok());
  EXPECT_FALSE(gave_up->ok());  // elapsed
  link.send(postcard_of(3));
  auto got = s.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 3u);
}

TEST(RawStream, RecvHandsOutTheSharedPayloadItself) {
  kivo::log::ScopedCapture log(Level::Trace);
  Link link(2);
  auto s = link.raw();
  const SharedBytes m = postcard_of(9);
  link.send(m);
  auto got = rt::wait_blocking(s.recv());
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok());
  // The same address means the payload was handed on without a copy.
  EXPECT_EQ(got->value().get(), m.get());
  // Message 9 has been read already and does not count. Of these five, a channel of 2 keeps 3 and
  // 4, so 0, 1 and 2 are the three reported as lag.
  for (int i = 0; i < 5; ++i) link.send(postcard_of(static_cast<std::uint32_t>(i)));
  auto lagged = rt::wait_blocking(s.recv());
  ASSERT_TRUE(lagged.ok());
  EXPECT_EQ(*lagged, NextMessage::Output(kivo::err(ClientError::Lagged{3})));
  EXPECT_TRUE(log->contains(Level::Warn, log_target::kStream, "Stream receiver lagged by 3 messages"));
  link.tx.reset();
  for (int i = 0; i < 2; ++i) {
    auto held = rt::wait_blocking(s.recv());
    ASSERT_TRUE(held.ok() && held->ok());
  }
  auto ended = rt::wait_blocking(s.recv());
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, NextMessage::Output(kivo::err(ClientError::Disconnected{})));
}

// ---- destruction -----------------------------------------------------------------

TEST(TypedStream, DropOnAPlainThreadQueuesTheCancel) {
  kivo::log::ScopedCapture log(Level::Trace);
  Link link;
  {
    auto s = link.stream(7);
    // Two objects are destroyed at the end of this block, but the moved-from one must stay silent,
    // so exactly one cancel is expected.
    Stream<std::uint32_t> moved(std::move(s));  // only the last holder cancels
  }
  EXPECT_EQ(link.cancels(), std::vector<std::uint16_t>{7});
  EXPECT_TRUE(log->lines().empty());
}

// Destroys the stream it is given, then says so.
template <class S>
rt::Task<void> drop_stream(std::unique_ptr<S> s, std::shared_ptr<std::atomic<bool>> dropped) {
  // Destroying the stream here, before the flag is set, ties the flag to the destructor: it turns
  // true only once the destructor has returned.
  s.reset();
  dropped->store(true);
  co_return;
}

enum class DropSite { Worker, BlockingWait };

// Drops a stream while the one-slot cancel queue is full, checks that the drop returns anyway,
// then makes room and checks that the cancel still arrives. The stream is built by make because it
// needs the Link created here.
template <class S>
void expect_drop_never_blocks(DropSite site, std::unique_ptr<S> (*make)(Link&)) {
  auto runtime = rt::Runtime::multi_thread({.thread_name = "stream-drop", .worker_threads = 1}).value();
  Link link(16, 1);
  // 99 differs from the stream's id 7, so the order of the two entries can be checked.
  ASSERT_TRUE(link.cancel_tx->try_send(99).ok());  // the queue is full
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  std::optional<rt::JoinHandle<void>> on_worker;
  std::thread blocking_wait;
  if (site == DropSite::Worker) {
    on_worker.emplace(runtime.spawn(drop_stream(make(link), dropped)));
  } else {
    blocking_wait =
        std::thread([&, s = make(link)]() mutable { (void)runtime.block_on(drop_stream(std::move(s), dropped)); });
  }
  // The outcome is only stored for now. Had the drop blocked, the queue would have to be drained
  // first to let the thread finish.
  const bool returned = wait_until([&] { return dropped->load(); }, 10s);
  // Room on the queue: the cancel follows the one that filled it.
  auto first = link.cancel_rx->blocking_recv();
  // Joined before the next ASSERT, which may return early: destroying a std::thread that is still
  // joinable terminates the program.
  if (blocking_wait.joinable()) blocking_wait.join();
  EXPECT_TRUE(returned) << "the drop waited for room on the cancel queue";
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 99);
  std::optional<std::uint16_t> second;
  // The cancel may reach the queue some time after the drop returned, so it is polled for. An
  // empty queue just means another try.
  EXPECT_TRUE(wait_until([&] {
    auto got = link.cancel_rx->try_recv();
    if (got.ok()) second = *got;
    return second.has_value();
  }));
  EXPECT_EQ(second, std::optional<std::uint16_t>(7));
}

std::unique_ptr<Stream<std::uint32_t>> make_typed(Link& link) {
  return std::make_unique<Stream<std::uint32_t>>(link.stream(7));
}
std::unique_ptr<RawStream> make_raw(Link& link) { return std::make_unique<RawStream>(link.raw(7)); }

TEST(TypedStream, DropInsideARuntimeNeverWaitsForAFullCancelQueue) {
  for (const auto site : {DropSite::Worker, DropSite::BlockingWait}) {
    SCOPED_TRACE(site == DropSite::Worker ? "worker" : "blocking wait");
    expect_drop_never_blocks<Stream<std::uint32_t>>(site, &make_typed);
    expect_drop_never_blocks<RawStream>(site, &make_raw);
  }
}

TEST(TypedStream, DropAfterTheLinkIsGoneLeavesOneLine) {
  auto runtime = rt::Runtime::multi_thread({.thread_name = "stream-gone", .worker_threads = 1}).value();
  for (const bool in_runtime : {false, true}) {
    SCOPED_TRACE(in_runtime ? "runtime" : "plain thread");
    kivo::log::ScopedCapture log(Level::Trace);
    Link link;
    auto s = std::make_unique<Stream<std::uint32_t>>(link.stream(7));
    // Closes the queue while the stream still holds its sender, so the cancel has nowhere to go.
    link.cancel_rx.reset();
    if (in_runtime) {
      auto dropped = std::make_shared<std::atomic<bool>>(false);
      ASSERT_TRUE(runtime.block_on(drop_stream(std::move(s), dropped)).ok());
      // Inside a runtime the line may appear after the drop has returned, so the test waits for
      // it. On a plain thread it must be there as soon as reset() returns. The level differs too:
      // Warn here, Debug there.
      ASSERT_TRUE(wait_until([&] { return !log->lines().empty(); }));
      EXPECT_EQ(log->lines().size(), 1u);
      EXPECT_TRUE(
          log->contains(Level::Warn, log_target::kStream, "Failed to send cancel for stream 7: channel closed"));
    } else {
      s.reset();
      EXPECT_EQ(log->lines().size(), 1u);
      EXPECT_TRUE(log->contains(Level::Debug, log_target::kStream,
                                "Failed to send cancel for stream 7 (no async context): channel closed"));
    }
  }
}

TEST(TypedStream, StreamsOfOneResourceShareTheIdAndCancelOneEach) {
  Link link;
  auto first = std::make_unique<Stream<std::uint32_t>>(link.stream(5));
  // Subscribed before the first send, so this stream sees both messages, the second of them after
  // its sibling has gone.
  auto second = link.stream(5);
  link.send(postcard_of(1));
  first.reset();
  EXPECT_EQ(link.cancels(), std::vector<std::uint16_t>{5});
  link.send(postcard_of(2));
  for (const std::uint32_t want : {1u, 2u}) {
    auto got = second.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  { auto gone = std::move(second); }
  // The earlier call emptied the queue, so this 5 can only come from the second stream.
  EXPECT_EQ(link.cancels(), std::vector<std::uint16_t>{5});
}

}  // namespace
}  // namespace kivo_client::stream
