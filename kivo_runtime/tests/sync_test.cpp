/*
 * Checks Notify, Semaphore, Mutex and CancellationToken. The Notify and Semaphore tests need no
 * runtime: they poll futures by hand through a ManualPoller, so registering, waking and dropping a
 * waiter happen in a fixed order. The Mutex and token tests spawn tasks on a real runtime and
 * collect the results with wait_for.
 */
#include <thread>
#include <vector>

#include "rt_test_util.hpp"

namespace kivo::rt::testing {
namespace {

TEST(NotifyTest, NotifyOneStoresAtMostOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();
  ManualPoller p;
  auto first = n.notified();
  EXPECT_TRUE(p.poll(first).has_value());
  auto second = n.notified();
  EXPECT_FALSE(p.poll(second).has_value()) << "two notifies without waiter keep one permit";
  n.notify_one();
  // first completed without waiting, so the one wake counted here comes from the notify_one that
  // found second registered by its pending poll.
  EXPECT_EQ(p.wakes(), 1);
  EXPECT_TRUE(p.poll(second).has_value());
}

TEST(NotifyTest, NotifyWaitersWakesCurrentWaitersOnly) {
  Notify n;
  ManualPoller p;
  auto a = n.notified();
  auto b = n.notified();
  EXPECT_FALSE(p.poll(a).has_value());
  n.notify_waiters();
  EXPECT_TRUE(p.poll(a).has_value());
  EXPECT_TRUE(p.poll(b).has_value()) << "created before the call, even if not polled yet";
  auto c = n.notified();
  EXPECT_FALSE(p.poll(c).has_value()) << "notify_waiters stores nothing";
}

TEST(NotifyTest, AWakeForADroppedWaiterPassesToTheNext) {
  Notify n;
  ManualPoller p;
  auto a = n.notified();
  auto b = n.notified();
  EXPECT_FALSE(p.poll(a).has_value());
  EXPECT_FALSE(p.poll(b).has_value());
  n.notify_one();  // picks a
  { auto gone = std::move(a); }
  // a was chosen but destroyed before a poll could consume the wake. Unless its destruction passes
  // the wake on, it is lost and b stays pending.
  EXPECT_TRUE(p.poll(b).has_value());
}

TEST(SemaphoreTest, OnePermitIsHandedOverInOrder) {
  Semaphore s(1);
  auto held = s.try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(s.try_acquire().has_value());
  EXPECT_EQ(s.available_permits(), 0u);

  ManualPoller p;
  auto first = s.acquire();
  auto second = s.acquire();
  EXPECT_FALSE(p.poll(first).has_value());
  EXPECT_FALSE(p.poll(second).has_value());
  held.reset();
  EXPECT_FALSE(s.try_acquire().has_value()) << "the released permit belongs to the first waiter";
  // Polling second out of turn must not let it overtake first.
  EXPECT_FALSE(p.poll(second).has_value());
  {
    auto gone = std::move(first);  // woken but never took it: goes to `second`
  }
  auto got = p.poll(second);
  ASSERT_TRUE(got.has_value());
  got.reset();
  EXPECT_EQ(s.available_permits(), 1u);
}

// The copies of m share one lock and one vector. Each round pushes id twice under one guard with a
// suspension between, so a task that got in meanwhile would split the pair. The guard dies at the
// end of each round.
Task<int> critical_section(Mutex<std::vector<int>> m, int id) {
  for (int i = 0; i < 20; ++i) {
    auto guard = co_await m.lock();
    guard->push_back(id);
    co_await sleep(std::chrono::microseconds(200));  // held across a wait
    guard->push_back(id);
  }
  co_return id;
}

TEST(MutexTest, GuardHeldAcrossWaitsExcludesOtherTasks) {
  auto rt = make_runtime(4);
  Mutex<std::vector<int>> m;
  std::vector<JoinHandle<int>> hs;
  for (int id = 0; id < 4; ++id) hs.push_back(rt.spawn(critical_section(m, id)));
  for (auto& h : hs) ASSERT_TRUE(wait_for(h).has_value());
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  const auto& v = **g;
  // 4 tasks x 20 rounds x 2 pushes.
  ASSERT_EQ(v.size(), 160u);
  for (std::size_t i = 0; i < v.size(); i += 2) EXPECT_EQ(v[i], v[i + 1]) << "interleaved at " << i;
  EXPECT_FALSE(m.try_lock().has_value());
}

Task<std::string> wait_token(CancellationToken t, std::shared_ptr<std::atomic<bool>> waiting) {
  co_await Watched(t.cancelled(), std::move(waiting));
  co_return "cancelled";
}

TEST(CancellationTokenTest, ParentCancelsChildrenNotTheOtherWayRound) {
  auto rt = make_runtime();
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto sibling = parent.child_token();
  auto parked = std::make_shared<std::atomic<bool>>(false);
  auto waiting = rt.spawn(wait_token(grandchild, parked));
  // Waiting for the task to park makes the later cancel wake a registered waiter, not just be
  // noticed by a first poll.
  ASSERT_TRUE(until_waiting(parked));

  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(grandchild.is_cancelled());
  EXPECT_FALSE(waiting.is_finished());

  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  auto r = wait_for(waiting);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value(), "cancelled");
  EXPECT_TRUE(parent.child_token().is_cancelled()) << "made after the cancel";
}

}  // namespace
}  // namespace kivo::rt::testing
