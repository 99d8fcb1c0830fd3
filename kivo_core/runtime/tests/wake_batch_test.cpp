// Wake-ups held back by a WakeBatch and handed to each runtime as one job.
#include <mutex>
#include <thread>
#include <vector>

#include "kivo_rt/oneshot.hpp"
#include "rt_test_util.hpp"

namespace kivo::rt::testing {
namespace {

// What the woken tasks saw: the order they ran in and on which thread.
struct Runs {
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::size_t count() {
    std::lock_guard l(m);
    return order.size();
  }
};

// Forwards to `inner` and counts itself once its first poll came back
// pending (its waker is then queued with the receiver).
template <Pollable F>
class CountedWait {
 public:
  using Output = OutputOf<F>;
  CountedWait(F inner, std::shared_ptr<std::atomic<int>> waiting)
      : inner_(std::move(inner)), waiting_(std::move(waiting)) {}
  std::optional<Output> poll(Context& cx) {
    auto r = inner_.poll(cx);
    if (!r && !counted_) {
      counted_ = true;
      waiting_->fetch_add(1);
    }
    return r;
  }

 private:
  F inner_;
  std::shared_ptr<std::atomic<int>> waiting_;
  bool counted_ = false;
};

Task<void> wait_then_record(oneshot::Receiver<int> rx, std::shared_ptr<std::atomic<int>> waiting,
                            std::shared_ptr<Runs> runs) {
  auto got = co_await CountedWait(rx.recv(), waiting);
  std::lock_guard l(runs->m);
  runs->order.push_back(got.ok() ? got.value() : -1);
  runs->threads.push_back(std::this_thread::get_id());
}

// Tasks on `rt`, each waiting on a receiver of its own.
struct Waiters {
  std::shared_ptr<std::atomic<int>> waiting = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
  std::vector<oneshot::Sender<int>> senders;
  std::vector<JoinHandle<void>> tasks;

  Waiters(const Runtime& rt, int n) {
    for (int i = 0; i < n; ++i) {
      auto [tx, rx] = oneshot::channel<int>();
      senders.push_back(std::move(tx));
      tasks.push_back(rt.spawn(wait_then_record(std::move(rx), waiting, runs)));
    }
    EXPECT_TRUE(kivo_testing::wait_until([&] { return waiting->load() == n; }, 10s));
  }
  void wake(int i) { (void)senders[static_cast<std::size_t>(i)].send(i); }
  bool all_ran() {
    return kivo_testing::wait_until([&] { return runs->count() == senders.size(); }, 10s);
  }
};

TEST(WakeBatchTest, WakeUpsOfOneBurstRunInOrderOnOneWorker) {
  auto rt = make_runtime(4);
  Waiters w(rt, 6);
  {
    const WakeBatch batch;
    for (int i = 0; i < 6; ++i) w.wake(i);
    EXPECT_EQ(WakeBatch::held(), 6u);
    EXPECT_EQ(w.runs->count(), 0u);  // held: nothing was handed to the runtime yet
  }
  EXPECT_EQ(WakeBatch::held(), 0u);
  ASSERT_TRUE(w.all_ran());
  EXPECT_EQ(w.runs->order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (const auto& t : w.runs->threads) EXPECT_EQ(t, w.runs->threads.front());
}

TEST(WakeBatchTest, OnlyTheOutermostScopeHandsTheWakeUpsOver) {
  auto rt = make_runtime(2);
  Waiters w(rt, 2);
  {
    const WakeBatch outer;
    {
      const WakeBatch inner;
      w.wake(0);
    }
    EXPECT_EQ(WakeBatch::held(), 1u);
    w.wake(1);
    EXPECT_EQ(WakeBatch::held(), 2u);
    EXPECT_EQ(w.runs->count(), 0u);
  }
  ASSERT_TRUE(w.all_ran());
}

// Tasks of two runtimes woken in one batch: each runtime gets its own.
TEST(WakeBatchTest, EachRuntimeGetsItsOwnTasks) {
  auto a = make_runtime(2, "kivo-test-a");
  auto b = make_runtime(2, "kivo-test-b");
  Waiters on_a(a, 2);
  Waiters on_b(b, 2);
  {
    const WakeBatch batch;
    on_a.wake(0);
    on_b.wake(0);
    on_a.wake(1);
    on_b.wake(1);
  }
  ASSERT_TRUE(on_a.all_ran());
  ASSERT_TRUE(on_b.all_ran());
  EXPECT_EQ(on_a.runs->order, (std::vector<int>{0, 1}));
  EXPECT_EQ(on_b.runs->order, (std::vector<int>{0, 1}));
  EXPECT_NE(on_a.runs->threads.front(), on_b.runs->threads.front());
}

Task<std::size_t> wake_inside_a_batch(oneshot::Sender<int> tx) {
  const WakeBatch batch;
  (void)tx.send(7);
  co_return WakeBatch::held();
}

// A worker waking a task of its own runtime queues it as always.
TEST(WakeBatchTest, WakeUpsOnTheThreadsOwnRuntimeAreNotHeld) {
  auto rt = make_runtime(2);
  Waiters w(rt, 1);
  auto held = wait_for(rt.spawn(wake_inside_a_batch(std::move(w.senders[0]))));
  ASSERT_TRUE(held && held->ok());
  EXPECT_EQ(held->value(), 0u);
  ASSERT_TRUE(kivo_testing::wait_until([&] { return w.runs->count() == 1; }, 10s));
  EXPECT_EQ(w.runs->order, (std::vector<int>{7}));
}

}  // namespace
}  // namespace kivo::rt::testing
