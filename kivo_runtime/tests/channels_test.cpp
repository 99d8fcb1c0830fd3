/*
 * Drives the broadcast, mpsc, oneshot and watch channels through their public handles and checks
 * what each side learns when it is slow, full, waiting or left alone. Some tests poll futures by
 * hand with ManualPoller to count wake-ups; others run coroutines on a runtime and bound the wait
 * with wait_for. Handles are often moved into a short inner scope, whose end destroys them at a
 * known point, so the next check sees the channel without that side. Tests that need the other
 * side to be waiting already raise a flag through Watched and act after it is set.
 */
#include <numeric>
#include <thread>
#include <vector>

#include "kivo_testing/result.hpp"
#include "rt_test_util.hpp"

namespace kivo::rt::testing {
namespace {

// ---------------------------------------------------------------- broadcast

struct LagCase {
  std::size_t capacity;
  int sends;
  std::uint64_t lagged;  // 0: no lag report
  int first_value;       // first message received after the lag report
  // Google Test prints the parameter with this operator, so a failing case shows its capacity and
  // send count.
  friend std::ostream& operator<<(std::ostream& os, const LagCase& c) {
    return os << "capacity " << c.capacity << ", " << c.sends << " sends";
  }
};

class BroadcastLagTest : public ::testing::TestWithParam<LagCase> {};

// All sends finish before the first receive, so the result depends on the two numbers alone. With
// capacity 4 and 10 sends, values 0 to 5 are overwritten, the receiver is told it skipped 6, and
// the next value it gets is 6.
TEST_P(BroadcastLagTest, SlowReceiverLearnsHowManyItMissedThenGetsTheOldestKept) {
  const auto& c = GetParam();
  auto [tx, rx] = broadcast::channel<int>(c.capacity);
  for (int i = 0; i < c.sends; ++i) ASSERT_TRUE(tx.send(i).ok());

  auto first = rx.try_recv();
  if (c.lagged > 0) {
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind, broadcast::TryRecvError::Kind::Lagged);
    EXPECT_EQ(first.error().skipped, c.lagged);
    // The lag report carries a count and no message, so a second call is needed to get the oldest
    // value still held.
    first = rx.try_recv();
  }
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), c.first_value);
  // The rest follow in order, then the receiver is caught up.
  int expected = c.first_value + 1;
  for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv()) EXPECT_EQ(r.value(), expected++);
  // The values run from 0 to sends - 1, so having counted up to `sends` proves that no value after
  // the first was lost. The loop above stops at any error, which is why the kind of error is
  // checked separately.
  EXPECT_EQ(expected, c.sends);
  EXPECT_EQ(kivo_testing::error_of(rx.try_recv()).kind, broadcast::TryRecvError::Kind::Empty);
}

// The first two cases sit on either side of the limit: 1025 sends overwrite one value, 1024 just
// fit. Capacity 1 with 3 sends keeps the value 2 alone.
INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLagTest,
                         ::testing::Values(LagCase{1024, 1025, 1, 1}, LagCase{1024, 1024, 0, 0},
                                           LagCase{1024, 3000, 1976, 1976}, LagCase{1, 3, 2, 2}, LagCase{4, 10, 6, 6}));

// Owns its receiver through the by-value parameter, so the receiver lives as long as the coroutine
// frame. A lag is recorded and reading goes on; only the closed error ends the loop, so the task
// finishes once the senders are gone.
Task<std::vector<std::string>> read_all(broadcast::Receiver<int> rx) {
  std::vector<std::string> seen;
  for (;;) {
    auto r = co_await rx.recv();
    if (r.ok()) {
      seen.push_back(std::to_string(r.value()));
    } else if (r.error().is_lagged()) {
      seen.push_back("lagged " + std::to_string(r.error().skipped));
    } else {
      seen.push_back("closed");
      co_return seen;
    }
  }
}

TEST(BroadcastTest, ClosesWhenTheLastSenderGoesAfterDeliveringWhatIsHeld) {
  auto rt = make_runtime();
  auto [tx, rx] = broadcast::channel<int>(2);
  // Subscribed before any send and read only by hand, so its result is fixed while the task's
  // depends on timing.
  auto late = tx.subscribe();
  auto reader = rt.spawn(read_all(std::move(rx)));
  // The copy counts as a sender of its own, so the channel outlives `tx`, which is destroyed on
  // the next line.
  auto tx2 = tx;
  { auto gone = std::move(tx); }
  EXPECT_EQ(kivo_testing::error_of(late.try_recv()).kind, broadcast::TryRecvError::Kind::Empty) << "one sender is left";
  ASSERT_TRUE(tx2.send(1).ok());
  ASSERT_TRUE(tx2.send(2).ok());
  ASSERT_TRUE(tx2.send(3).ok());  // `late` is now one behind
  { auto gone = std::move(tx2); }
  auto r = wait_for(reader);
  ASSERT_TRUE(r && r->ok());
  // The reader may see all three or lag on the first, depending on timing.
  auto seen = r->value();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "closed");
  // 3 was the last value sent, so it comes right before the end both for a reader that saw 1, 2, 3
  // and for one that lagged and then saw 2, 3.
  EXPECT_EQ(seen[seen.size() - 2], "3");

  // Capacity 2 held 2 and 3 when the last sender went. The lag and both values are still
  // delivered, and the closed error comes after them.
  EXPECT_EQ(kivo_testing::error_of(late.try_recv()),
            (broadcast::TryRecvError{broadcast::TryRecvError::Kind::Lagged, 1}));
  EXPECT_EQ(late.try_recv().value(), 2);
  EXPECT_EQ(late.try_recv().value(), 3);
  EXPECT_EQ(kivo_testing::error_of(late.try_recv()).kind, broadcast::TryRecvError::Kind::Closed);
}

TEST(BroadcastTest, SendWithoutReceiversFailsAndLateSubscribersSeeOnlyLaterMessages) {
  auto [tx, rx] = broadcast::channel<std::string>(8);
  ASSERT_TRUE(tx.send("early").ok());
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto sent = tx.send("later");
  ASSERT_TRUE(sent.ok());
  // A successful send returns the number of receivers it reached, here `rx` and `late`.
  EXPECT_EQ(sent.value(), 2u);
  EXPECT_EQ(late.try_recv().value(), "later");
  EXPECT_EQ(rx.try_recv().value(), "early");
  {
    auto a = std::move(rx);
    auto b = std::move(late);
  }
  auto failed = tx.send("nobody");
  ASSERT_FALSE(failed.ok());
  // The failed send hands the message back in its error, so the caller does not lose it.
  EXPECT_EQ(failed.error().value, "nobody");
}

TEST(BroadcastTest, WeakSenderNeitherKeepsTheChannelOpenNorReopensIt) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto weak = tx.downgrade();
  auto again = weak.upgrade();
  ASSERT_TRUE(again.has_value());
  // Made through the upgraded sender, yet it joins the same channel: it gets the 1 sent through
  // `tx`.
  auto joined = again->subscribe();
  ASSERT_TRUE(tx.send(1).ok());
  // An upgraded handle is a full sender while it lives, so it must go before the end of `tx` can
  // close the channel.
  again.reset();
  EXPECT_FALSE(weak.is_closed()) << "the first sender is still there";
  { auto gone = std::move(tx); }
  EXPECT_TRUE(weak.is_closed());
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error().kind, broadcast::TryRecvError::Kind::Closed);
  EXPECT_EQ(joined.try_recv().value(), 1);
  EXPECT_EQ(joined.try_recv().error().kind, broadcast::TryRecvError::Kind::Closed);
}

using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

TEST(BroadcastTest, SharedPayloadIsFreedOnceEveryReceiverReadIt) {
  auto [tx, rx1] = broadcast::channel<Payload>(16);
  auto rx2 = tx.subscribe();
  auto rx3 = tx.subscribe();
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(4096, 0xAB);
  // Watches the payload without owning it. The shared pointer itself is moved into the send, so
  // from then on the channel and the received results are its only owners.
  std::weak_ptr<const std::vector<std::uint8_t>> watch = payload;
  ASSERT_TRUE(tx.send(std::move(payload)).ok());

  {
    // The results hold shared pointers of their own, so they are confined to this scope; alive at
    // the checks below, they would keep the payload from expiring.
    auto a = rx1.try_recv();
    auto b = rx2.try_recv();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().get(), b.value().get()) << "receivers share one copy";
  }
  EXPECT_FALSE(watch.expired()) << "rx3 has not read it yet";
  {
    auto c = rx3.try_recv();
    ASSERT_TRUE(c.ok());
  }
  // The channel has room for 16 messages and nothing was sent after this one, so the payload was
  // released by the last read and not by being overwritten.
  EXPECT_TRUE(watch.expired());

  // A receiver that goes away unread releases its share too.
  auto second = std::make_shared<const std::vector<std::uint8_t>>(16, 1);
  watch = second;
  ASSERT_TRUE(tx.send(std::move(second)).ok());
  (void)rx1.try_recv();
  (void)rx2.try_recv();
  EXPECT_FALSE(watch.expired());
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(watch.expired());
}

TEST(BroadcastTest, AbandonedReceiveConsumesNothing) {
  auto [tx, rx] = broadcast::channel<int>(4);
  ManualPoller p;
  {
    // The future is scoped so that it is destroyed after its wake-up and before the next receive,
    // when a message taken too early would show up as missing.
    auto pending = rx.recv();
    EXPECT_FALSE(p.poll(pending).has_value());
    ASSERT_TRUE(tx.send(7).ok());
    EXPECT_EQ(p.wakes(), 1);
  }  // dropped after the wake, before taking the message
  EXPECT_EQ(rx.try_recv().value(), 7);

  // Inside a task: the receive loses a select and the message stays.
  auto rt = make_runtime();
  // A static member coroutine gets the handles as parameters, which are kept in its frame. A
  // lambda's captures would stay in the lambda object, which may be gone when the coroutine
  // resumes.
  struct T {
    static Task<std::string> run(broadcast::Receiver<int> rx, broadcast::Sender<int> tx) {
      // Nothing has been sent on the channel at this point, so the sleep, index 0, has to win and
      // the pending receive is dropped.
      auto first = co_await select_biased(sleep(1ms), rx.recv());
      if (first.index() != 0) co_return "recv won";
      (void)tx.send(8);
      auto next = co_await rx.recv();
      co_return next.ok() ? std::to_string(next.value()) : "error";
    }
  };
  auto r = rt.block_on(T::run(std::move(rx), tx));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "8");
}

TEST(BroadcastTest, EveryWaitingReceiverIsWokenOncePerSend) {
  // More receivers than the send keeps wakers for without allocating.
  constexpr int kReceivers = 7;
  auto [tx, first] = broadcast::channel<int>(4);
  std::vector<broadcast::Receiver<int>> rxs;
  rxs.push_back(std::move(first));
  while (rxs.size() < kReceivers) rxs.push_back(tx.subscribe());
  std::vector<ManualPoller> pollers(kReceivers);
  std::vector<broadcast::Receiver<int>::Recv> pending;
  // Room for all futures is reserved first, so a later push_back does not move futures that were
  // already polled.
  pending.reserve(kReceivers);
  for (int i = 0; i < kReceivers; ++i) {
    pending.push_back(rxs[i].recv());
    EXPECT_FALSE(pollers[i].poll(pending[i]).has_value());
  }
  // The send runs while all seven receivers are waiting and reports each of them.
  ASSERT_EQ(tx.send(5).value(), static_cast<std::size_t>(kReceivers));
  for (int i = 0; i < kReceivers; ++i) {
    EXPECT_EQ(pollers[i].wakes(), 1) << "receiver " << i;
    auto got = pollers[i].poll(pending[i]);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value(), 5);
  }
  // Waiting again: the end of the channel wakes each once more.
  pending.clear();
  for (int i = 0; i < kReceivers; ++i) {
    pending.push_back(rxs[i].recv());
    EXPECT_FALSE(pollers[i].poll(pending[i]).has_value());
  }
  { auto gone = std::move(tx); }
  for (int i = 0; i < kReceivers; ++i) {
    // The count carries on from the first round: one wake for the send and one for the close.
    EXPECT_EQ(pollers[i].wakes(), 2) << "receiver " << i;
    auto got = pollers[i].poll(pending[i]);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->error().is_closed());
  }
}

TEST(BroadcastTapTest, GetsWhatItHadNotReadThenEverySendInOrderAndTheEnd) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto other = tx.subscribe();
  // Six sent to a capacity of four: the tap starts with the oldest held.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(tx.send(i).ok());
  std::vector<int> seen;
  int ends = 0;
  // The first callback takes values, the second the end of the channel. What is still held is
  // handed over inside this call, so `seen` can be checked right after it. Values 0 and 1 were
  // overwritten and are left out without any lag report.
  rx.tap([&](const int& v) { seen.push_back(v); }, [&] { ++ends; });
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5}));
  // It counts as a receiver, and sees the rest as they are sent.
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(6).value(), 2u);
  EXPECT_EQ(seen.back(), 6);
  // The plain receiver is unaffected.
  EXPECT_EQ(kivo_testing::error_of(other.try_recv()).skipped, 3u);
  // Seven values, 0 to 6, have gone into four places, so 0, 1 and 2 are skipped and 3 is the
  // oldest left.
  EXPECT_EQ(other.try_recv().value(), 3);
  EXPECT_FALSE(rx.is_closed());
  { auto gone = std::move(tx); }
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(seen.size(), 5u);
}

TEST(BroadcastTapTest, AloneKeepsTheChannelSendableAndStopsWhenDropped) {
  auto [tx, rx] = broadcast::channel<int>(2);
  std::vector<int> seen;
  {
    // Moved into the scope so that the tap ends with it, while `tx` lives on to try one more send.
    auto tapped = std::move(rx);
    tapped.tap([&](const int& v) { seen.push_back(v); });
    EXPECT_EQ(tx.send(1).value(), 1u);
    EXPECT_EQ(tx.send(2).value(), 1u);
  }
  EXPECT_FALSE(tx.send(3).ok()) << "nobody is left";
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // A tap of a closed channel ends at once.
  auto [tx2, rx2] = broadcast::channel<int>(2);
  ASSERT_TRUE(tx2.send(7).ok());
  { auto gone = std::move(tx2); }
  int ends = 0;
  // The held 7 and the end are both delivered before this call returns.
  rx2.tap([&](const int& v) { seen.push_back(v); }, [&] { ++ends; });
  EXPECT_EQ(seen.back(), 7);
  EXPECT_EQ(ends, 1);
}

TEST(BroadcastTest, ABatchWakesEachWaitingReceiverOnceWhenItEnds) {
  auto [tx, rx] = broadcast::channel<int>(8);
  auto [relay_tx, relayed] = broadcast::channel<int>(8);
  // A tap relays into a second channel on the sending thread.
  rx.tap([relay_tx = relay_tx](const int& v) { (void)relay_tx.send(v * 10); });
  auto direct = tx.subscribe();
  ManualPoller direct_poller, relayed_poller;
  auto direct_wait = direct.recv();
  auto relayed_wait = relayed.recv();
  EXPECT_FALSE(direct_poller.poll(direct_wait).has_value());
  EXPECT_FALSE(relayed_poller.poll(relayed_wait).has_value());
  {
    // While it lives, wake-ups are held back but messages are stored and taps run. This also
    // covers sends that a tap makes on another channel, as the relayed receiver shows.
    broadcast::SendBatch batch;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(i).ok());
    EXPECT_EQ(direct_poller.wakes(), 0);
    EXPECT_EQ(relayed_poller.wakes(), 0);
  }
  // Three sends end in one wake-up, so a woken receiver has to go on reading: the poll gives the
  // first value and the later receives the other two.
  EXPECT_EQ(direct_poller.wakes(), 1);
  EXPECT_EQ(relayed_poller.wakes(), 1);
  EXPECT_EQ(direct_poller.poll(direct_wait)->value(), 1);
  EXPECT_EQ(relayed_poller.poll(relayed_wait)->value(), 10);
  // The whole burst is there for each.
  EXPECT_EQ(direct.try_recv().value(), 2);
  EXPECT_EQ(direct.try_recv().value(), 3);
  EXPECT_EQ(relayed.try_recv().value(), 20);
  EXPECT_EQ(relayed.try_recv().value(), 30);
  // Outside a batch a send wakes at once.
  auto again = direct.recv();
  EXPECT_FALSE(direct_poller.poll(again).has_value());
  ASSERT_TRUE(tx.send(4).ok());
  EXPECT_EQ(direct_poller.wakes(), 2);
}

// ---------------------------------------------------------------- mpsc

// Raises `waiting` once the send waits for room.
Task<int> send_one(mpsc::Sender<int> tx, int v, std::shared_ptr<std::atomic<bool>> waiting) {
  // Returns the value when it was sent and its negative when it was refused, so a caller has to
  // pass a value other than 0 to tell them apart.
  auto r = co_await Watched(tx.send(v), std::move(waiting));
  co_return r.ok() ? v : -v;
}

TEST(MpscTest, BoundedSendWaitsWhileFull) {
  auto rt = make_runtime();
  auto [tx, rx] = mpsc::channel<int>(2);
  ASSERT_TRUE(tx.try_send(1).ok());
  ASSERT_TRUE(tx.try_send(2).ok());
  auto full = tx.try_send(99);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, 99);
  EXPECT_EQ(tx.capacity(), 0u);

  auto parked = std::make_shared<std::atomic<bool>>(false);
  auto waiting = rt.spawn(send_one(tx, 3, parked));
  // Once this returns true the send has been polled and is pending, so the receive below really
  // frees a slot for a waiting sender.
  ASSERT_TRUE(until_waiting(parked)) << "send must wait while the queue is full";
  EXPECT_FALSE(waiting.is_finished());

  EXPECT_EQ(rx.try_recv().value(), 1);
  auto r = wait_for(waiting);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value(), 3);
  EXPECT_EQ(rx.try_recv().value(), 2);
  // The waiting send got the freed slot behind 2, so order is kept: 1, 2, 3.
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(kivo_testing::error_of(rx.try_recv()), mpsc::TryRecvError::Empty);
}

TEST(MpscTest, WaitingSenderGetsItsValueBackWhenTheReceiverGoes) {
  auto rt = make_runtime();
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).ok());
  auto parked = std::make_shared<std::atomic<bool>>(false);
  auto waiting = rt.spawn(send_one(tx, 5, parked));
  ASSERT_TRUE(until_waiting(parked));
  { auto gone = std::move(rx); }
  auto r = wait_for(waiting);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value(), -5);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(kivo_testing::error_of(tx.try_send(6)).is_closed());
}

TEST(MpscTest, BlockingSendFromForeignThreadsDeliversEverything) {
  auto rt = make_runtime();
  auto [tx, rx] = mpsc::channel<int>(8);
  struct Sum {
    // An empty result means that the senders are gone and the queue is drained, which is what ends
    // the sum.
    static Task<long> run(mpsc::Receiver<int> rx) {
      long s = 0;
      for (;;) {
        auto v = co_await rx.recv();
        if (!v) co_return s;
        s += *v;
      }
    }
  };
  auto sum = rt.spawn(Sum::run(std::move(rx)));
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([tx = tx, t] {
      // With room for 8 values and 4000 to send, producers have to wait whenever the task falls
      // behind.
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.blocking_send(t * 1000 + i).ok());
    });
  { auto mine = std::move(tx); }
  for (auto& p : producers) p.join();
  auto r = wait_for(sum);
  ASSERT_TRUE(r && r->ok());
  // t * 1000 + i gives each number from 0 to 3999 once, so the sum is 7998000; a lost or repeated
  // value would normally change it.
  EXPECT_EQ(r->value(), 3999L * 4000 / 2);
}

TEST(MpscTest, CloseRefusesSendsButKeepsQueuedValues) {
  auto [tx, rx] = mpsc::channel<int>(4);
  ASSERT_TRUE(tx.try_send(1).ok());
  rx.close();
  EXPECT_TRUE(kivo_testing::error_of(tx.try_send(2)).is_closed());
  EXPECT_EQ(rx.try_recv().value(), 1);
  // `tx` is still alive here: closing from the receiving side is enough to end the channel once
  // the queue is empty.
  EXPECT_EQ(kivo_testing::error_of(rx.try_recv()), mpsc::TryRecvError::Disconnected);
  auto last = rx.blocking_recv();
  EXPECT_FALSE(last.has_value());
}

TEST(MpscTest, UnboundedNeverWaitsAndEndsWithTheLastSender) {
  auto [tx, rx] = mpsc::unbounded_channel<std::string>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(std::to_string(i)).ok());
  auto tx2 = tx;
  { auto a = std::move(tx); }
  ASSERT_TRUE(tx2.send("end").ok());
  { auto b = std::move(tx2); }
  // The 10000 numbers and "end" stay queued after the last sender has gone.
  EXPECT_EQ(rx.len(), 10001u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.blocking_recv().value(), std::to_string(i));
  EXPECT_EQ(rx.blocking_recv().value(), "end");
  EXPECT_FALSE(rx.blocking_recv().has_value());
}

// ---------------------------------------------------------------- oneshot and watch

TEST(OneshotTest, DeliversOnceOrReportsTheMissingSide) {
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    EXPECT_EQ(kivo_testing::error_of(rx.try_recv()), oneshot::TryRecvError::Empty);
    std::thread t([tx = std::move(tx)]() mutable { (void)tx.send("hello"); });
    auto r = rx.blocking_recv();
    t.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "hello");
    // The value was already taken, so the receiver now reports the channel as closed and no longer
    // as empty.
    EXPECT_EQ(kivo_testing::error_of(rx.try_recv()), oneshot::TryRecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.blocking_recv().ok());
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(3);
    ASSERT_FALSE(r.ok());
    // Here the error is the value itself, unlike the mpsc and broadcast errors, which hold it in a
    // `value` member.
    EXPECT_EQ(r.error(), 3);
  }
}

// Every value seen; `latest` is the last one, and `waiting` is raised once
// the receiver waits for the next change after it.
Task<std::vector<int>> watch_changes(watch::Receiver<int> rx, std::shared_ptr<std::atomic<int>> latest,
                                     std::shared_ptr<std::atomic<bool>> waiting) {
  std::vector<int> seen;
  for (;;) {
    auto c = co_await Watched(rx.changed(), waiting);
    if (!c.ok()) co_return seen;
    seen.push_back(rx.borrow_and_update());
    // The flag is cleared before `latest` is stored. A test that reads the new value first and
    // then finds the flag raised knows that the wait began after that value; in the other order it
    // could see the flag of the previous wait.
    waiting->store(false);
    latest->store(seen.back());
  }
}

TEST(WatchTest, ReceiversSeeTheLatestValueAndTheSenderGoing) {
  auto rt = make_runtime();
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_EQ(rx.borrow(), 0);
  // The initial value counts as seen, so a new receiver has no change to report.
  EXPECT_FALSE(rx.has_changed().value());
  auto copy = rx;
  auto latest = std::make_shared<std::atomic<int>>(-1);
  auto parked = std::make_shared<std::atomic<bool>>(false);
  auto h = rt.spawn(watch_changes(std::move(rx), latest, parked));
  // Returns the value it replaced. The task may see 5 and then 6, or 6 alone if both updates come
  // before it looks.
  EXPECT_EQ(tx.send_replace(5), 0);
  tx.send_modify([](int& v) { v += 1; });
  EXPECT_TRUE(copy.has_changed().value());
  EXPECT_EQ(copy.borrow_and_update(), 6);
  EXPECT_FALSE(copy.has_changed().value());
  // The sender goes only after the task has read 6 and waits again, so its end has to wake a
  // waiting receiver.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return latest->load() == 6 && parked->load(); }));
  { auto gone = std::move(tx); }
  auto r = wait_for(h);
  ASSERT_TRUE(r && r->ok());
  ASSERT_FALSE(r->value().empty());
  EXPECT_EQ(r->value().back(), 6) << "a receiver always ends on the latest value";
  EXPECT_FALSE(copy.has_changed().ok());

  auto [tx2, rx2] = watch::channel<int>(1);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(kivo_testing::error_of(tx2.send(2)), 2);
  // A send that fails for lack of receivers leaves the stored value as it was.
  EXPECT_EQ(tx2.borrow(), 1);
}

}  // namespace
}  // namespace kivo::rt::testing
