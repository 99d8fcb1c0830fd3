// The relay on the sending thread: steps in order on the sender's thread
// before its send returns, the backlog first; the three ways it ends (its
// step stops it, its input closes, it is aborted) and that no step runs
// after each.
#include "kivo_sdk/hub/tap_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kivo_rt/broadcast.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::hub {
namespace {

namespace rt = kivo::rt;
using kivo_client::stream::SharedBytes;

// One message of a single byte: the vector arguments mean one element with the value `b`, not a
// list of two.
SharedBytes bytes(std::uint8_t b) { return std::make_shared<const std::vector<std::uint8_t>>(1, b); }

// The mutex is needed because steps run on whichever thread sends while the test thread asks for
// the size. Tests read `values` directly only when no other thread is sending.
struct Seen {
  std::mutex m;
  std::vector<std::uint8_t> values;
  std::vector<std::thread::id> threads;
  std::size_t size() {
    std::lock_guard lk(m);
    return values.size();
  }
};

// Each test creates the runtime first, so it is destroyed last, after the channel and the relay
// handle.
rt::Runtime make_runtime() {
  return rt::Runtime::multi_thread({.thread_name = "relay-test", .worker_threads = 1}).value();
}

// Records the message before deciding, so the one that stops the relay is recorded too. No test
// sends 0, so the default `stop_at` never stops it.
TapRelay::Step recording(std::shared_ptr<Seen> seen, std::uint8_t stop_at = 0) {
  return [seen, stop_at](const SharedBytes& m) {
    std::lock_guard lk(seen->m);
    seen->values.push_back(m->at(0));
    seen->threads.push_back(std::this_thread::get_id());
    return m->at(0) == stop_at ? TapRelay::Next::Stop : TapRelay::Next::Continue;
  };
}

TEST(TapRelay, StepsRunInOrderOnTheSendingThreadBacklogFirst) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::broadcast::channel<SharedBytes>(8);
  ASSERT_TRUE(tx.send(bytes(1)).ok());
  ASSERT_TRUE(tx.send(bytes(2)).ok());
  auto seen = std::make_shared<Seen>();
  const auto relay = TapRelay::start(std::move(rx), recording(seen), {}, runtime.handle());
  EXPECT_EQ(seen->size(), 2u);  // the backlog, inside start
  std::thread sender([&] {
    ASSERT_TRUE(tx.send(bytes(3)).ok());
    EXPECT_EQ(seen->size(), 3u);  // before the send returned
  });
  // Taken before the join, after which the thread object no longer carries the id.
  const auto sender_id = sender.get_id();
  sender.join();
  EXPECT_EQ(seen->values, (std::vector<std::uint8_t>{1, 2, 3}));
  // The last step ran on the sender's thread and not on the runtime's worker.
  EXPECT_EQ(seen->threads.back(), sender_id);
  EXPECT_FALSE(relay.is_finished());
}

TEST(TapRelay, AStepThatStopsEndsTheRelayAndItLeavesTheChannel) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::broadcast::channel<SharedBytes>(8);
  auto seen = std::make_shared<Seen>();
  const auto relay = TapRelay::start(std::move(rx), recording(seen, 2), {}, runtime.handle());
  EXPECT_EQ(tx.receiver_count(), 1u);
  ASSERT_TRUE(tx.send(bytes(1)).ok());
  ASSERT_TRUE(tx.send(bytes(2)).ok());
  EXPECT_TRUE(relay.is_finished());
  // The relay counts as finished when the send returns, but its receiver may leave a little later,
  // so this needs a wait.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return tx.receiver_count() == 0; }));
  EXPECT_FALSE(tx.send(bytes(3)).ok());  // nobody left to see it
  // The 2 that stopped the relay is there, the 3 sent afterwards is not.
  EXPECT_EQ(seen->values, (std::vector<std::uint8_t>{1, 2}));
}

TEST(TapRelay, AClosedInputRunsTheCloseOnceAfterTheLastStep) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::broadcast::channel<SharedBytes>(8);
  auto seen = std::make_shared<Seen>();
  auto closes = std::make_shared<std::atomic<int>>(0);
  // Holds the number of steps done when the close ran; 1 shows that the close came after the last
  // step and not before it.
  auto steps_at_close = std::make_shared<std::atomic<std::size_t>>(0);
  const auto relay = TapRelay::start(
      std::move(rx), recording(seen),
      [closes, seen, steps_at_close] {
        steps_at_close->store(seen->size());
        closes->fetch_add(1);
      },
      runtime.handle());
  ASSERT_TRUE(tx.send(bytes(1)).ok());
  { auto gone = std::move(tx); }
  // No wait is needed: the close has run by the time the destruction of the last sender returns.
  EXPECT_EQ(closes->load(), 1);
  EXPECT_EQ(steps_at_close->load(), 1u);
  EXPECT_TRUE(relay.is_finished());
}

// Messages sent before the channel closed are not lost. Start runs their steps, then the close,
// and returns a relay that is already finished.
TEST(TapRelay, AnInputClosedBeforeTheStartClosesAtOnce) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::broadcast::channel<SharedBytes>(8);
  ASSERT_TRUE(tx.send(bytes(1)).ok());
  { auto gone = std::move(tx); }
  auto seen = std::make_shared<Seen>();
  auto closes = std::make_shared<std::atomic<int>>(0);
  const auto relay = TapRelay::start(
      std::move(rx), recording(seen), [closes] { closes->fetch_add(1); }, runtime.handle());
  EXPECT_EQ(seen->values, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(closes->load(), 1);
  EXPECT_TRUE(relay.is_finished());
}

TEST(TapRelay, NoStepRunsOnceAbortReturnsWhileAnotherThreadSends) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::broadcast::channel<SharedBytes>(8);
  auto seen = std::make_shared<Seen>();
  const auto relay = TapRelay::start(std::move(rx), recording(seen), {}, runtime.handle());
  std::atomic<bool> stop{false};
  // The thread sends through its own copy of the sender, and the original stays here for the
  // receiver count. Sends fail once the relay has gone, so their results are ignored.
  std::thread sender([&, tx = tx] {
    while (!stop.load()) (void)tx.send(bytes(7));
  });
  // Makes sure the abort lands amid steps that are really running.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return seen->size() > 10; }));
  relay.abort();
  // Sampled right after the abort, while the other thread still sends. A step still in progress
  // would make the final count differ.
  const std::size_t at_abort = seen->size();
  EXPECT_TRUE(relay.is_finished());
  // Abort removes the receiver before it returns, whereas a relay stopped by its step is waited
  // for above.
  EXPECT_EQ(tx.receiver_count(), 0u);
  stop.store(true);
  sender.join();
  EXPECT_EQ(seen->size(), at_abort);
}

// The handle does not own the relay, so dropping it is not an abort; the relay lives on with its
// channel.
TEST(TapRelay, ADroppedHandleLeavesTheRelayRunning) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::broadcast::channel<SharedBytes>(8);
  auto seen = std::make_shared<Seen>();
  { auto dropped = TapRelay::start(std::move(rx), recording(seen), {}, runtime.handle()); }
  ASSERT_TRUE(tx.send(bytes(5)).ok());
  EXPECT_EQ(seen->values, (std::vector<std::uint8_t>{5}));
  EXPECT_TRUE(TapRelay().is_finished());  // a handle of no relay
}

}  // namespace
}  // namespace kivo_sdk::hub
