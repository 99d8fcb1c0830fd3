/*
 * Checks sleep, timeout, Interval and the two selects. Small coroutines do the waiting and return
 * what they saw, such as elapsed time, tick instants or the winning branch; the tests run them
 * with block_on, or spawn them and use wait_for, and then judge the result. Sleeps are held to
 * exact lower bounds but loose upper ones, so a busy machine does not fail them. The last test
 * reads Linux's per-thread counters under /proc to see how often a worker ran.
 */
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "rt_test_util.hpp"

namespace kivo::rt::testing {
namespace {

// The clock is read inside the coroutine, so time a spawned task spends queued before it first
// runs is not counted.
Task<Duration> timed_sleep(Duration d) {
  const auto t0 = Clock::now();
  co_await sleep(d);
  co_return Clock::now() - t0;
}

TEST(TimerTest, SleepLastsAtLeastItsDuration) {
  auto rt = make_runtime();
  auto r = rt.block_on(timed_sleep(20ms));
  ASSERT_TRUE(r.ok());
  EXPECT_GE(r.value(), 20ms);
  // The same future works on a plain thread too.
  const auto t0 = Clock::now();
  ASSERT_TRUE(wait_blocking(sleep(10ms)).ok());
  EXPECT_GE(Clock::now() - t0, 10ms);
}

// The result has two layers: the outer one fails when limit passes first, the inner one when the
// receive itself fails. rx lives in the coroutine's frame and goes away with it, which is what
// closes the sender's side.
Task<std::string> recv_with_deadline(oneshot::Receiver<int> rx, Duration limit) {
  auto r = co_await timeout(limit, rx.recv());
  if (!r.ok()) co_return "elapsed";
  co_return r.value().ok() ? std::to_string(r.value().value()) : "closed";
}

TEST(TimerTest, TimeoutGivesTheOutputOrElapsed) {
  auto rt = make_runtime();
  {
    auto [tx, rx] = oneshot::channel<int>();
    auto r = rt.block_on(recv_with_deadline(std::move(rx), 10ms));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "elapsed");
    EXPECT_TRUE(tx.is_closed()) << "the receive went away with the finished task";
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    auto h = rt.spawn(recv_with_deadline(std::move(rx), 10s));
    ASSERT_TRUE(tx.send(4).ok());
    auto r = wait_for(h);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value(), "4");
  }
}

struct IntervalCase {
  MissedTick behavior;
  const char* name;
  friend std::ostream& operator<<(std::ostream& os, const IntervalCase& c) { return os << c.name; }
};

class IntervalTest : public ::testing::TestWithParam<IntervalCase> {};

// Period 20 ms, then the task stalls for 110 ms after the first tick.
Task<std::vector<Instant>> stalled_ticks(MissedTick behavior, Instant start) {
  Interval iv(20ms, behavior, start);
  std::vector<Instant> ticks;
  auto first = co_await iv.tick();
  ticks.push_back(first);
  // Blocks the thread instead of suspending, so the slots at 20, 40, 60, 80 and 100 ms all pass
  // with no tick taken.
  std::this_thread::sleep_for(110ms);
  while (ticks.size() < 4) {
    auto t = co_await iv.tick();
    ticks.push_back(t);
  }
  co_return ticks;
}

TEST_P(IntervalTest, MissedTicksAreDeliveredOrSkipped) {
  auto rt = make_runtime();
  const Instant start = Clock::now();
  auto r = rt.block_on(stalled_ticks(GetParam().behavior, start));
  ASSERT_TRUE(r.ok());
  const auto& ticks = r.value();
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ticks[0], start) << "the first tick falls due at once";
  const Instant stall_end = start + 110ms;
  if (GetParam().behavior == MissedTick::Burst) {
    // Every missed slot comes, one after another, each with its own instant.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(ticks[i], start + i * 20ms);
    EXPECT_LE(ticks[3], stall_end) << "still catching up";
  } else {
    // One late tick for the slot that was due, then the next multiple after now.
    EXPECT_EQ(ticks[1], start + 20ms);
    // The stall ends at 110 ms or later, so the slots from 40 to 100 ms are dropped and the next
    // is 120 ms at the earliest. Counting a fresh period from the late tick could give 130 ms,
    // which the remainder check below rejects.
    EXPECT_GT(ticks[2], stall_end);
    EXPECT_EQ((ticks[2] - start) % 20ms, Duration::zero());
    EXPECT_GT(ticks[3], ticks[2]);
    EXPECT_EQ((ticks[3] - start) % 20ms, Duration::zero()) << "ticks stay on the period's grid";
  }
}

INSTANTIATE_TEST_SUITE_P(Behaviors, IntervalTest,
                         ::testing::Values(IntervalCase{MissedTick::Burst, "Burst"},
                                           IntervalCase{MissedTick::Skip, "Skip"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both branches must be ready in every round for the counts to show preference alone. The test
// queues as many messages per channel as there are rounds, so neither runs dry even if one were
// taken from each every time.
Task<std::vector<int>> count_winners(mpsc::Receiver<int> a, mpsc::Receiver<int> b, bool biased, int rounds) {
  std::vector<int> wins(2, 0);
  for (int i = 0; i < rounds; ++i) {
    if (biased) {
      auto r = co_await select_biased(a.recv(), b.recv());
      ++wins[r.index()];
    } else {
      auto r = co_await select(a.recv(), b.recv());
      ++wins[r.index()];
    }
  }
  co_return wins;
}

TEST(SelectTest, BiasedPrefersTheFirstRandomGivesEveryoneTurns) {
  auto rt = make_runtime();
  for (bool biased : {true, false}) {
    auto [ta, ra] = mpsc::unbounded_channel<int>();
    auto [tb, rb] = mpsc::unbounded_channel<int>();
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(ta.send(i).ok());
      ASSERT_TRUE(tb.send(i).ok());
    }
    auto r = rt.block_on(count_winners(std::move(ra), std::move(rb), biased, 400));
    ASSERT_TRUE(r.ok());
    if (biased) {
      EXPECT_EQ(r.value()[0], 400);
    } else {
      // An even random pick gives about 200 wins each with a standard deviation of 10, so 100 is
      // practically out of reach by chance.
      EXPECT_GT(r.value()[0], 100);
      EXPECT_GT(r.value()[1], 100);
    }
  }
}

// The index follows the argument order. The 10 s sleep is a fallback that ends the task with
// "timer" if neither other branch completes.
Task<std::string> first_of(oneshot::Receiver<int> rx, CancellationToken stop,
                           std::shared_ptr<std::atomic<bool>> waiting) {
  auto r = co_await Watched(select(rx.recv(), stop.cancelled(), sleep(10s)), std::move(waiting));
  switch (r.index()) {
    case 0: co_return "value";
    case 1: co_return "stopped";
    default: co_return "timer";
  }
}

TEST(SelectTest, WakesOnWhicheverCompletesFromAnotherThread) {
  auto rt = make_runtime();
  auto [tx, rx] = oneshot::channel<int>();
  CancellationToken stop;
  auto parked = std::make_shared<std::atomic<bool>>(false);
  auto h = rt.spawn(first_of(std::move(rx), stop, parked));
  ASSERT_TRUE(until_waiting(parked));
  stop.cancel();
  auto r = wait_for(h);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value(), "stopped");
  EXPECT_TRUE(tx.is_closed()) << "the losing receive was dropped with the task's frame";
}

// Sleeps armed in an order other than their deadlines' each end at their
// own deadline: an earlier one armed while a later one waits is not held up
// by it, and one dropped before its deadline does not stop the others.
TEST(TimerTest, SleepsEndByDeadlineWhateverTheOrderTheyWereArmedIn) {
  auto rt = make_runtime(1);
  const std::vector<Duration> spans = {300ms, 20ms, 150ms, 60ms, 5s};
  std::vector<JoinHandle<Duration>> hs;
  for (auto d : spans) hs.push_back(rt.spawn(timed_sleep(d)));
  auto dropped = rt.spawn(timed_sleep(40ms));
  dropped.abort();
  for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
    auto r = wait_for(hs[i]);
    ASSERT_TRUE(r && r->ok()) << "sleep " << i;
    EXPECT_GE(r->value(), spans[i]);
    // The 20 ms sleep, for example, must end before 2.02 s, which fails if it waits for the 5 s
    // one.
    EXPECT_LT(r->value(), spans[i] + 2s) << "held up by a later deadline";
  }
  hs.back().abort();
  EXPECT_TRUE(wait_for(hs.back()).has_value());
}

// Pending once, after asking to be polled again at once.
struct PendingOnce {
  using Output = int;
  bool polled = false;
  // The exchange yields false on the first poll and true on the second, which returns 1. Without
  // the wake before returning pending, nothing would ask for that second poll and the enclosing
  // timeout would run to its limit.
  std::optional<int> poll(Context& cx) {
    if (std::exchange(polled, true)) return 1;
    cx.waker().wake();
    return std::nullopt;
  }
};

Task<int> limits_met_in_time(int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) {
    auto r = co_await timeout(10s, PendingOnce{});
    sum += r.ok() ? r.value() : 0;
  }
  co_return sum;
}

// Sums the third schedstat field, the number of times a thread was given a CPU, over this
// process's threads with that name. Linux keeps only 15 characters of a thread name, so a longer
// one would never match. A thread that exits before its file is read adds zero.
std::uint64_t runs_of_threads_named(const std::string& name) {
  std::uint64_t runs = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::uint64_t ns = 0, waited = 0, n = 0;
    std::ifstream(task.path() / "schedstat") >> ns >> waited >> n;
    runs += n;
  }
  return runs;
}

// A time limit whose work is done first costs the runtime's workers nothing:
// its deadline just goes (on a thread driving its own task, no worker runs).
TEST(TimerTest, TimeLimitsMetInTimeWakeNoWorker) {
  constexpr int kLimits = 2000;
  auto rt = make_runtime(1, "kivo-dl-test");
  // A first pass before the baseline keeps most start-up work out of the difference.
  ASSERT_TRUE(rt.block_on(limits_met_in_time(1)).ok());
  const auto runs0 = runs_of_threads_named("kivo-dl-test");
  auto r = rt.block_on(limits_met_in_time(kLimits));
  const auto runs = runs_of_threads_named("kivo-dl-test") - runs0;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), kLimits);
  // The bound is 2000 / 40 = 50 runs: room for stray wakes, yet far below the roughly 2000 that
  // one wake per limit would cause.
  EXPECT_LT(runs, std::uint64_t{kLimits / 40}) << "worker runs for " << kLimits << " time limits";
}

}  // namespace
}  // namespace kivo::rt::testing
