// The subscription pump over a stream of the test's own: order, lag, end of
// stream, the terminal call on close, a close from the subscription's own
// callback, a pump thread that cannot start, and typed delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "frame/last_error.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/wait.hpp"
#include "pubsub/pump.hpp"
#include "pubsub/subscription.hpp"
#include "pubsub/typed.hpp"

namespace kivo_sdk_c {
namespace {

using kivo_testing::wait_until;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// One callback invocation as the pump thread saw it. The bytes and the error text are copied so
// that a test can read them after the callback has returned.
struct Call {
  std::uint8_t status = 0;
  Bytes data;
  std::uint64_t reserved = 0;
  std::uint64_t lagged = 0;
  std::string last_error;
  std::thread::id thread;
};

// Records every call; a gate can hold the callback on its first frame.
struct Recorder {
  // Guards calls, released and close_self; holding is atomic because tests poll it without the
  // lock.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Call> calls;
  bool hold_first = false;
  bool released = false;
  std::atomic<bool> holding{false};
  KivoSubscription* close_self = nullptr;  // closed from the callback of its first frame

  // Stores the call first and then acts on it, so a held or self-closing callback is already
  // visible to size() and snapshot() while it still runs. The gate and the self-close apply to the
  // first recorded call alone; later ones are stored and return.
  static void callback(std::uint8_t status, const std::uint8_t* data, std::size_t len, std::uint64_t reserved,
                       std::uint64_t lagged, void* user) {
    auto* r = static_cast<Recorder*>(user);
    // A null data pointer is stored as empty bytes, so a recorded call does not tell null from a
    // zero length.
    Call c{status, data ? Bytes(data, data + len) : Bytes{}, reserved, lagged, {}, std::this_thread::get_id()};
    if (const char* e = last_error()) c.last_error = e;
    std::unique_lock l(r->m);
    // Must be read before the push below, which makes the list non-empty.
    const bool first = r->calls.empty();
    r->calls.push_back(std::move(c));
    if (first && r->hold_first) {
      r->holding = true;
      // Waiting on the condition variable gives up m, so release(), size() and snapshot() can run
      // while the callback is held. The predicate covers a release that comes before the wait.
      r->cv.wait(l, [&] { return r->released; });
    }
    if (first && r->close_self != nullptr) {
      // The member is cleared before the close, so the recorder keeps no pointer to a handle that
      // the close gives up.
      KivoSubscription* self = std::exchange(r->close_self, nullptr);
      // The lock is dropped around kivo_sub_close so that the test thread can keep polling the
      // recorder meanwhile.
      l.unlock();
      kivo_sub_close(self);
      l.lock();
      // Replaces the text stored on entry with what kivo_sub_close left behind. The entry is still
      // the last one because this callback has not returned and the pump makes its calls on one
      // thread.
      r->calls.back().last_error = last_error() ? last_error() : "";
    }
  }
  void release() {
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  }
  std::vector<Call> snapshot() {
    std::lock_guard l(m);
    return calls;
  }
  std::size_t size() {
    std::lock_guard l(m);
    return calls.size();
  }
};

// A stream fed by the test: the sender side of a broadcast channel and the
// pump source reading from it.
struct FakeStream {
  // The default of 64 leaves room for the 50 frames of the ordering test even if the pump has read
  // none of them; the lag test passes 4 to force an overflow.
  explicit FakeStream(std::size_t capacity = 64) {
    auto [tx, rx] = kivo::rt::broadcast::channel<kivo_client::stream::SharedBytes>(capacity);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  // Hands the receiver over to the pump, so it can be called once per FakeStream. Without a serial
  // number the source counts as a global subscription, which the rate control test relies on.
  PumpSource source(std::optional<std::string> sn = std::string("SN1")) {
    kivo_sdk::hub::HubSubscription parts{std::move(*receiver), nullptr, 0, kivo_sdk::hub::SubscriptionKind::Real};
    // Destroys the moved-from receiver, leaving the pump source as the sole reader; the failed
    // start test then expects a receiver count of zero.
    receiver.reset();
    // Members in a braced list are initialised from left to right, so sn is read for the
    // subscription's name before it is moved into the source.
    return PumpSource{
        kivo_sdk::device::UntypedSubscription("tactile", sn.value_or("__global__"), nullptr, std::move(parts)),
        std::move(sn), nullptr};
  }
  // The result is dropped because one test sends on purpose after its pump has ended.
  void send(Bytes b) { (void)sender->send(std::make_shared<const Bytes>(std::move(b))); }
  // Optional so that a test can destroy the sender, which is how the stream comes to its end.
  std::optional<kivo_client::stream::StreamSender> sender;
  std::optional<kivo_client::stream::StreamReceiver> receiver;
};

// Real pump threads that count the stop signals sent to their pumps.
struct CountingThreads : PumpThreads {
  // Lets a test see that a close has reached the pump while the close itself is still blocked, a
  // moment that cannot be observed from the handle.
  std::atomic<std::uint64_t> stops{0};
  void stop_sent() noexcept override { stops.fetch_add(1, std::memory_order_acq_rel); }
};

// Pump threads that never start, as when the system has none left.
struct RefusingThreads : PumpThreads {
  // Throws in the way std::thread does when the system refuses a thread; the text of this error
  // code ends up in the message that the failed start test checks.
  std::thread start(std::function<void()>) override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
};

// Starts a subscription on the stream and boxes it as the handle the C functions take; the caller
// has to close it. A failure is noted with EXPECT and a null return, because ASSERT can be used
// only in functions returning void.
KivoSubscription* open(FakeStream& s, KivoSubCallback cb, void* user, std::optional<std::string> sn = "SN1",
                       PumpThreads& threads = real_pump_threads()) {
  auto rec = start_subscription("kivo_sub_open", s.source(std::move(sn)), cb, user, threads);
  EXPECT_TRUE(rec.ok());
  if (!rec) return nullptr;
  return box_handle<KivoSubscription>(std::move(rec).value());
}

// The payloads {i, 2i} run from {0, 0} to {49, 98}, so a lost, repeated or swapped frame shows up
// as a mismatch at its index.
TEST(SubscriptionPump, DeliversFramesInOrderOnOneThreadAndEndsWithOneStatusTwoOnClose) {
  FakeStream s;
  Recorder r;
  KivoSubscription* sub = open(s, &Recorder::callback, &r);
  ASSERT_NE(sub, nullptr);
  for (std::uint8_t i = 0; i < 50; ++i) s.send({i, static_cast<std::uint8_t>(i * 2)});
  // All frames must have arrived before the close, since a stop takes precedence over frames still
  // queued and would drop them.
  ASSERT_TRUE(wait_until([&] { return r.size() == 50; }));
  kivo_sub_close(sub);
  const auto calls = r.snapshot();
  ASSERT_EQ(calls.size(), 51u);
  for (std::uint8_t i = 0; i < 50; ++i) {
    EXPECT_EQ(calls[i].status, KIVO_SUB_MESSAGE);
    EXPECT_EQ(calls[i].data, (Bytes{i, static_cast<std::uint8_t>(i * 2)}));
    EXPECT_EQ(calls[i].reserved, 0u);
    EXPECT_EQ(calls[i].lagged, 0u);
    EXPECT_EQ(calls[i].thread, calls[0].thread);
  }
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[50].status, KIVO_SUB_ENDED);
  EXPECT_TRUE(calls[50].data.empty());
  // Nothing follows the close, whatever the stream still carries: the pump
  // thread ended before kivo_sub_close returned.
  s.send({9});
  EXPECT_EQ(r.size(), 51u);
}

// Steps: the callback is held on frame 1 with frame 2 queued, a second thread closes, the stop
// signal is seen, and then the callback is let go. Two calls must result, frame 1 and the end,
// with frame 2 dropped.
TEST(SubscriptionPump, CloseWhileACallbackRunsWaitsForItAndMakesOneLastCall) {
  FakeStream s;
  Recorder r;
  r.hold_first = true;
  CountingThreads threads;
  KivoSubscription* sub = open(s, &Recorder::callback, &r, "SN1", threads);
  s.send({1});
  s.send({2});
  ASSERT_TRUE(wait_until([&] { return r.holding.load(); }));
  std::atomic<bool> closed{false};
  // The close blocks until the held callback returns, and this thread is the one that releases it,
  // so closing here would deadlock.
  std::thread closer([&] {
    kivo_sub_close(sub);
    closed = true;
  });
  // The close has stopped the pump and now waits for the running callback.
  ASSERT_TRUE(wait_until([&] { return threads.stops.load() > 0; }));
  // The callback is still held at this point, so a close that had already returned would not have
  // waited for it.
  EXPECT_FALSE(closed.load());
  r.release();
  closer.join();
  const auto calls = r.snapshot();
  ASSERT_EQ(calls.size(), 2u);  // the stop wins over the pending frame
  EXPECT_EQ(calls[0].status, KIVO_SUB_MESSAGE);
  EXPECT_EQ(calls[1].status, KIVO_SUB_ENDED);
}

TEST(SubscriptionPump, ReportsLagWithTheSkippedCountAndGoesOn) {
  FakeStream s(4);
  Recorder r;
  r.hold_first = true;
  KivoSubscription* sub = open(s, &Recorder::callback, &r);
  s.send({0});
  // Frame 0 has to leave the channel before the rest are sent. Were it still queued, 11 frames
  // would compete for 4 places and 7 would be lost instead of 6.
  ASSERT_TRUE(wait_until([&] { return r.holding.load(); }));
  for (std::uint8_t i = 1; i <= 10; ++i) s.send({i});  // 10 queued, 4 held: 6 lost
  r.release();
  // Six calls: frame 0, one lag report, and the four frames the channel kept. The close below adds
  // the seventh.
  ASSERT_TRUE(wait_until([&] { return r.size() == 6; }));
  kivo_sub_close(sub);
  const auto calls = r.snapshot();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[1].status, KIVO_SUB_LAGGED);
  EXPECT_EQ(calls[1].lagged, 6u);
  EXPECT_TRUE(calls[1].data.empty());
  EXPECT_EQ(calls[1].last_error, "subscription lagged, skipped 6 frame(s)");
  // Of frames 1 to 10 the channel keeps the newest four, so the calls after the lag report carry
  // 7, 8, 9 and 10.
  for (std::uint8_t k = 0; k < 4; ++k) {
    EXPECT_EQ(calls[2 + k].status, KIVO_SUB_MESSAGE);
    EXPECT_EQ(calls[2 + k].data, Bytes{static_cast<std::uint8_t>(7 + k)});
  }
  EXPECT_EQ(calls[6].status, KIVO_SUB_ENDED);
}

TEST(SubscriptionPump, AStreamThatClosesEndsWithStatusTwoAndItsTextAndCloseAddsNothing) {
  FakeStream s;
  Recorder r;
  KivoSubscription* sub = open(s, &Recorder::callback, &r);
  s.send({1});
  // Dropping the sole sender ends the stream. Frame 1 may still be queued then, and it has to be
  // delivered before the end is reported.
  s.sender.reset();
  ASSERT_TRUE(wait_until([&] { return r.size() == 2; }));
  // The terminal call was already made when the stream ended, so this close must free the
  // subscription without making a second one.
  kivo_sub_close(sub);
  const auto calls = r.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].status, KIVO_SUB_ENDED);
  EXPECT_EQ(calls[1].last_error, "subscription stream disconnected");
}

TEST(SubscriptionPump, CloseFromItsOwnCallbackReturnsAtOnceAndNothingFollows) {
  FakeStream s;
  Recorder r;
  std::atomic<int> hook_runs{0};
  KivoSubscription* sub = open(s, &Recorder::callback, &r);
  // The hook has to be attached before the first frame is sent, because that frame's callback
  // closes the subscription.
  attach_close_hook(*sub->object, [&] { ++hook_runs; });
  // Watches the record without keeping it alive, so the test can tell when it is freed.
  std::weak_ptr<SubscriptionRecord> weak = sub->object;
  {
    std::lock_guard l(r.m);
    r.close_self = sub;
  }
  // From here on sub belongs to the callback, which closes it; the test must not touch the handle
  // again.
  s.send({1});
  s.send({2});
  ASSERT_TRUE(wait_until([&] { return hook_runs.load() == 1; }));
  EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
  // A call that should not come cannot be waited for, so a wrong delivery of frame 2 or of an end
  // status gets 50 ms to appear.
  std::this_thread::sleep_for(50ms);
  const auto calls = r.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, KIVO_SUB_MESSAGE);
  EXPECT_EQ(calls[0].last_error,
            "kivo_sub_close: closed from the subscription's own callback; no further callback is made and the "
            "subscription is freed when this callback returns");
}

// Callbacks closing other subscriptions: every subscription's first
// callback waits until all of them are inside a callback, closes its
// targets, then waits until every closer's kivo_sub_close has returned, so a
// close that waited for a pump would wait for ever (or for the 2 s the
// callbacks give up after).
struct CloseOthersCase {
  const char* name;
  // The outer size is the number of subscriptions: {{1}, {0}} makes two, where 0 closes 1 and 1
  // closes 0. An empty list means that one closes nobody.
  std::vector<std::vector<int>> targets;  // per subscription, whom it closes
};

// The meeting point of all callbacks in one case. The counters inside and closers_done change
// under m; n and closers are set before the first frame is sent and stay fixed after that.
struct CloseOthersWorld {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  int closers_done = 0;
  int closers = 0;
  int n = 0;
};

// The user data of one subscription. Its own mutex guards the statuses, apart from the world's, so
// recording a call never waits for the meeting point.
struct CloseOthersSub {
  CloseOthersWorld* world = nullptr;
  std::vector<KivoSubscription*> targets;
  std::mutex m;
  std::vector<std::uint8_t> statuses;
  // Written by the pump thread before it raises closers_done under the world's mutex. The test
  // reads it after seeing that count under the same mutex, so no further lock is needed. It stays
  // zero for a subscription that closes nobody.
  std::chrono::steady_clock::duration close_took{};

  static void callback(std::uint8_t status, const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t,
                       void* user) {
    auto* self = static_cast<CloseOthersSub*>(user);
    bool first = false;
    {
      std::lock_guard l(self->m);
      first = self->statuses.empty();
      self->statuses.push_back(status);
    }
    // Later calls, such as the end status, are recorded and return at once; waiting again would
    // keep the closed pump from finishing.
    if (!first) return;
    CloseOthersWorld& w = *self->world;
    std::unique_lock l(w.m);
    ++w.inside;
    w.cv.notify_all();
    // Nobody closes until all n callbacks are running, so each close meets a target that is busy
    // inside its own callback.
    w.cv.wait_for(l, 2s, [&] { return w.inside == w.n; });
    // The world's mutex is released during the closes, as the other callbacks need it to wake up
    // and to count their own closes.
    l.unlock();
    if (!self->targets.empty()) {
      const auto t0 = std::chrono::steady_clock::now();
      for (KivoSubscription* t : self->targets) kivo_sub_close(t);
      self->close_took = std::chrono::steady_clock::now() - t0;
      l.lock();
      ++w.closers_done;
      w.cv.notify_all();
    } else {
      // Both branches reach the last wait with the lock held, as the condition variable requires.
      l.lock();
    }
    // Keeps this callback running until the closers are through. A close that waited for this pump
    // would be stuck until the time limit, which then shows in close_took.
    w.cv.wait_for(l, 2s, [&] { return w.closers_done == w.closers; });
  }
  std::vector<std::uint8_t> snapshot() {
    std::lock_guard l(m);
    return statuses;
  }
};

class SubscriptionCloseFromCallbacks : public ::testing::TestWithParam<CloseOthersCase> {};

TEST_P(SubscriptionCloseFromCallbacks, ReturnAtOnceAndEveryClosedSubscriptionEndsOnItsOwnThread) {
  const CloseOthersCase& c = GetParam();
  const int n = static_cast<int>(c.targets.size());
  CloseOthersWorld world;
  world.n = n;
  std::vector<FakeStream> streams(n);
  // Sized once and not changed afterwards: the elements hold a mutex and cannot be moved, and
  // their addresses are given to the pumps as user data.
  std::vector<CloseOthersSub> users(n);
  std::vector<KivoSubscription*> subs(n);
  std::vector<std::weak_ptr<SubscriptionRecord>> records(n);
  std::atomic<int> hooks{0};
  std::vector<bool> closed_by_callback(n, false);
  for (int i = 0; i < n; ++i) {
    users[i].world = &world;
    subs[i] = open(streams[i], &CloseOthersSub::callback, &users[i]);
    ASSERT_NE(subs[i], nullptr);
    attach_close_hook(*subs[i]->object, [&] { ++hooks; });
    records[i] = subs[i]->object;
  }
  // A loop of its own, because a target may have a higher index and all handles must be open
  // before they can be handed out. In the ring of three, subscription 0 needs the handle of 1.
  for (int i = 0; i < n; ++i) {
    for (int t : c.targets[i]) {
      users[i].targets.push_back(subs[t]);
      closed_by_callback[t] = true;
    }
    if (!c.targets[i].empty()) ++world.closers;
  }
  for (auto& s : streams) s.send({1});
  // The limit of 5 s is longer than the 2 s after which a callback gives up waiting, so running
  // out of time points to a close that hangs.
  const bool returned = wait_until(
      [&] {
        std::lock_guard l(world.m);
        return world.closers_done == world.closers;
      },
      5s);
  if (!returned) {
    // The pumps wait for each other and can never be joined.
    ADD_FAILURE() << c.name << ": a kivo_sub_close made in a callback never returned";
    // std::_Exit neither flushes stdio nor runs destructors. The flush saves the failure text, and
    // skipping the destructors keeps streams and users alive for pumps that are still stuck.
    std::fflush(stdout);
    std::_Exit(1);
  }
  for (int i = 0; i < n; ++i) {
    // The bound lies below the 2 s wait of the callbacks: a close that returned just because its
    // target gave up waiting would take longer and fail here.
    EXPECT_LT(users[i].close_took, 1s) << c.name << " #" << i;
    if (closed_by_callback[i]) {
      // The handle was already closed inside a callback and must not be closed twice; what remains
      // is to wait until its pump has finished and let the record go.
      EXPECT_TRUE(wait_until([&] { return records[i].expired(); })) << c.name << " #" << i;
    } else {
      kivo_sub_close(subs[i]);
    }
  }
  ASSERT_TRUE(wait_until([&] { return hooks.load() == n; }));
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(records[i].expired());
    // A subscription closed from another one's callback still gets its end status, unlike one that
    // closes itself, which gets no further call.
    EXPECT_EQ(users[i].snapshot(), (std::vector<std::uint8_t>{KIVO_SUB_MESSAGE, KIVO_SUB_ENDED}))
        << c.name << " #" << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SubscriptionCloseFromCallbacks,
                         ::testing::Values(CloseOthersCase{"each closes the other", {{1}, {0}}},
                                           CloseOthersCase{"one closes three others", {{1, 2, 3}, {}, {}, {}}},
                                           CloseOthersCase{"a ring of three", {{1}, {2}, {0}}}),
                         [](const auto& info) {
                           std::string name;
                           // GoogleTest allows letters, digits and underscores in a parameterised
                           // test's name, so the spaces of the case names are replaced.
                           for (const char ch : std::string(info.param.name)) name += (ch == ' ' ? '_' : ch);
                           return name;
                         });

TEST(SubscriptionPump, APumpThreadThatCannotStartLeavesNothing) {
  FakeStream s;
  Recorder r;
  RefusingThreads threads;
  // Called directly because open() records a test failure when the start fails, and here the
  // failure is the expected result.
  auto rec = start_subscription("kivo_sub_open", s.source(), &Recorder::callback, &r, threads);
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error(), KIVO_ERR_INTERNAL);
  EXPECT_EQ(std::string(kivo_last_error()),
            "kivo_sub_open: cannot start the subscription thread: Resource temporarily unavailable");
  EXPECT_EQ(s.sender->receiver_count(), 0u);  // the stream was let go
  // A subscription that never started makes no end call either, so the caller learns of the
  // failure from the returned status.
  EXPECT_EQ(r.size(), 0u);
}

TEST(SubscriptionPump, RateControlIsRefusedForAGlobalSubscription) {
  FakeStream s;
  Recorder r;
  KivoSubscription* sub = open(s, &Recorder::callback, &r, std::nullopt);
  // An arbitrary starting value: finding it unchanged below shows that a refused call does not
  // write to the output.
  std::uint16_t applied = 77;
  EXPECT_EQ(kivo_sub_set_rate(sub, 10, &applied), KIVO_ERR_UNSUPPORTED);
  EXPECT_STREQ(kivo_last_error(), "kivo_sub_set_rate: rate control unavailable for global subscriptions");
  EXPECT_EQ(applied, 77);
  EXPECT_EQ(kivo_sub_set_rate(nullptr, 10, &applied), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_sub_set_rate: NULL sub");
  kivo_sub_close(sub);
}

// ---- typed delivery ----

struct TransformsSeen {
  std::mutex m;
  std::vector<std::pair<std::uint8_t, std::string>> seen;  // status, child frame or last error
  // The child frame name is copied into a string during the call, so nothing of msg is used after
  // it returns. The error text is taken for KIVO_SUB_ERROR alone, so an end status is stored with
  // an empty string.
  static void callback(std::uint8_t status, const KivoFrameTransforms* msg, void* user) {
    auto* t = static_cast<TransformsSeen*>(user);
    std::string what;
    if (msg != nullptr && msg->transforms_len > 0) what = msg->transforms[0].child_frame_id;
    else if (status == KIVO_SUB_ERROR) what = last_error();
    std::lock_guard l(t->m);
    t->seen.emplace_back(status, what);
  }
  std::size_t size() {
    std::lock_guard l(m);
    return seen.size();
  }
};

TEST(TypedSubscription, AFrameThatDoesNotDecodeIsReportedAndTheNextOneDelivered) {
  FakeStream s;
  TransformsSeen t;
  auto* box = new TypedBox<KivoFrameTransforms>{&TransformsSeen::callback, &t};
  KivoSubscription* sub = open(s, &typed_sub_trampoline<KivoFrameTransforms>, box);
  // The box is the trampoline's user data and has to outlive the last call made through it,
  // including the end status. The close hook owns it and frees it.
  attach_close_hook(*sub->object, [box] { delete box; });
  kivo_core::schemas::FrameTransforms good;
  good.transforms.resize(1);
  good.transforms[0].child_frame_id = "palm";
  s.send({0x05});  // five transforms announced, none present
  s.send(kivo_core::codec::encode_postcard(good));
  ASSERT_TRUE(wait_until([&] { return t.size() == 2; }));
  kivo_sub_close(sub);
  // Read without the mutex, since kivo_sub_close has returned and the pump thread is finished.
  ASSERT_EQ(t.seen.size(), 3u);
  EXPECT_EQ(t.seen[0].first, KIVO_SUB_ERROR);
  // Just the prefix is compared, which leaves the decoder free to word the detail after it.
  EXPECT_TRUE(t.seen[0].second.starts_with("__kivo_decode_frame_transforms: postcard error: ")) << t.seen[0].second;
  EXPECT_EQ(t.seen[1], (std::pair<std::uint8_t, std::string>{KIVO_SUB_MESSAGE, "palm"}));
  EXPECT_EQ(t.seen[2], (std::pair<std::uint8_t, std::string>{KIVO_SUB_ENDED, ""}));
}

TEST(TypedSubscription, RefusesMissingArgumentsBeforeAnythingElse) {
  KivoSubscription* sub = nullptr;
  EXPECT_EQ(kivo_subscribe_tf(&TransformsSeen::callback, nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_subscribe_tf: NULL out_sub");
  EXPECT_EQ(kivo_subscribe_tf_static(nullptr, nullptr, &sub), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_subscribe_tf_static: NULL callback");
  EXPECT_EQ(sub, nullptr);
}

// A callback of the typed function's own type that does nothing.
template <class R, class... A>
R ignore_record(A...) {
  // Valid for void as well, since returning the expression void() is allowed.
  return R();
}
// The argument serves to deduce the signature and is not called, so a null pointer of the wanted
// callback type is enough. The result is a real function of that type.
template <class R, class... A>
constexpr auto non_null(R (*)(A...)) {
  return &ignore_record<R, A...>;
}

// Every typed subscribe function checks its arguments in the order out_sub,
// callback, device. The table is the list of typed functions itself, with a
// device-scope body of its own while no listed function takes a device.
TEST(TypedSubscription, ArgumentChecksRunInOneOrderForEveryFunction) {
  struct Row {
    std::string fn;
    bool device_scope;
    // Calls the function with or without each argument.
    std::function<std::int32_t(bool out_sub, bool cb, bool dev)> call;
  };
  // Never dereferenced: the checks end before the device is used.
  const auto* some_device = reinterpret_cast<const KivoDevice*>(alignof(std::max_align_t));
  // Static, so that the lambdas without captures can take its address.
  static KivoSubscription* out = nullptr;
  std::vector<Row> rows;
#define KIVO_TEST_ROW_GLOBAL_(fn, Rec, path)                                                        \
  rows.push_back({#fn, false, [](bool o, bool c, bool) {                                            \
                    return fn(c ? non_null(static_cast<Rec##Callback>(nullptr)) : nullptr, nullptr, \
                              o ? &out : nullptr);                                                  \
                  }});
// The counterpart for functions with a leading device argument; the flag d chooses between the
// dummy pointer and null.
#define KIVO_TEST_ROW_DEVICE_(fn, Rec, path)                                                                          \
  rows.push_back({#fn, true, [some_device](bool o, bool c, bool d) {                                                  \
                    return fn(d ? some_device : nullptr, c ? non_null(static_cast<Rec##Callback>(nullptr)) : nullptr, \
                              nullptr, o ? &out : nullptr);                                                           \
                  }});
// The scope of a list entry is pasted into a macro name, GLOBAL or DEVICE, which picks the
// matching row above. A function added to the list is therefore tested without a change here.
#define KIVO_TYPED_SUBSCRIPTION(fn, Rec, path, scope) KIVO_TEST_ROW_##scope##_(fn, Rec, path)
#include "pubsub/typed_subscriptions.def"
#undef KIVO_TYPED_SUBSCRIPTION
#undef KIVO_TEST_ROW_DEVICE_
#undef KIVO_TEST_ROW_GLOBAL_
  rows.push_back({"device_scope_body", true, [some_device](bool o, bool c, bool d) {
                    return typed_subscribe<KivoFrameTransforms>(
                        "device_scope_body", TypedScope::Device, d ? some_device : nullptr, "tf",
                        c ? non_null(static_cast<KivoFrameTransformsCallback>(nullptr)) : nullptr, nullptr,
                        o ? &out : nullptr);
                  }});

  struct Case {
    bool out_sub, cb, dev;
    const char* message;  // after "{fn}: "
    bool device_scope_only;
  };
  // The message names the first missing argument in checking order: with all three absent it is
  // out_sub, with callback and device absent it is the callback. The last case is kept from global
  // functions, which take no device and would go on to open the topic.
  const Case cases[] = {{false, false, false, "NULL out_sub", false},
                        {false, true, true, "NULL out_sub", false},
                        {true, false, false, "NULL callback", false},
                        {true, false, true, "NULL callback", false},
                        {true, true, false, "NULL device", true}};
  for (const Row& row : rows) {
    for (const Case& c : cases) {
      if (c.device_scope_only && !row.device_scope) continue;
      SCOPED_TRACE(row.fn + " " + c.message);
      // All rows share this variable, so it is cleared before each call to keep one result from
      // leaking into the next check.
      out = nullptr;
      EXPECT_EQ(row.call(c.out_sub, c.cb, c.dev), KIVO_ERR_INVALID_ARG);
      EXPECT_EQ(std::string(kivo_last_error()), row.fn + ": " + c.message);
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST(TypedSubscription, AFailedOpenReturnsItsStatusAndLeavesNothing) {
  // No device of this process offers "tf": the open fails and the typed
  // callback's storage is freed with it.
  KivoSubscription* sub = nullptr;
  // The typed function passes on the status and the message of the underlying open, which is why
  // the text below begins with kivo_sub_open.
  EXPECT_EQ(kivo_subscribe_tf(&TransformsSeen::callback, nullptr, &sub), KIVO_ERR_NOT_FOUND);
  EXPECT_STREQ(kivo_last_error(),
               "kivo_sub_open: path 'tf' not found in global topics, and no device handle was provided to look up "
               "device-scope topics");
  EXPECT_EQ(sub, nullptr);
}

TEST(SubscriptionOpen, RefusesMissingArgumentsAndUnknownGlobalTopics) {
  KivoSubscription* sub = nullptr;
  EXPECT_EQ(kivo_sub_open(nullptr, "tf", &Recorder::callback, nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_sub_open: NULL out_sub");
  EXPECT_EQ(kivo_sub_open(nullptr, "tf", nullptr, nullptr, &sub), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_sub_open: NULL callback");
  // Output and callback are valid here, so the path is the argument being refused; its message
  // carries no function name.
  EXPECT_EQ(kivo_sub_open(nullptr, nullptr, &Recorder::callback, nullptr, &sub), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "null string pointer");
  EXPECT_EQ(kivo_sub_open(nullptr, "imu_data/index", &Recorder::callback, nullptr, &sub), KIVO_ERR_NOT_FOUND);
  EXPECT_STREQ(kivo_last_error(),
               "kivo_sub_open: path 'imu_data/index' not found in global topics, and no device handle was provided "
               "to look up device-scope topics");
  EXPECT_EQ(sub, nullptr);
  // Closing a null handle has to be accepted; returning from the call is the whole check.
  kivo_sub_close(nullptr);
}

}  // namespace
}  // namespace kivo_sdk_c
