#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kivo_rt/detail/exit_stop_hooks.hpp"
#include "kivo_testing/result.hpp"
#include "rt_test_util.hpp"

namespace kivo::rt::testing {
namespace {

Task<int> answer() { co_return 42; }

Task<int> thrower() {
  throw std::runtime_error("boom");
  co_return 0;
}

Task<std::string> catch_child() {
  try {
    int v = co_await thrower();
    co_return std::to_string(v);
  } catch (const std::exception& e) {
    co_return std::string("caught ") + e.what();
  }
}

Task<int> add_after_sleep(int a, int b) {
  co_await sleep(1ms);
  int x = co_await answer();
  co_return a + b + x;
}

TEST(RuntimeTest, SpawnedTasksReturnValuesAndPanicsBecomeJoinErrors) {
  auto rt = make_runtime();
  auto ok = rt.spawn(add_after_sleep(1, 2));
  auto bad = rt.spawn(thrower());
  auto caught = rt.spawn(catch_child());

  auto r1 = wait_for(ok);
  ASSERT_TRUE(r1 && r1->ok());
  EXPECT_EQ(r1->value(), 45);

  auto r2 = wait_for(bad);
  ASSERT_TRUE(r2 && !r2->ok());
  EXPECT_TRUE(r2->error().is_panic());
  EXPECT_EQ(r2->error().message, "boom");

  auto r3 = wait_for(caught);
  ASSERT_TRUE(r3 && r3->ok());
  EXPECT_EQ(r3->value(), "caught boom");
  EXPECT_TRUE(ok.is_finished());
}

Task<void> sleep_forever(std::shared_ptr<std::atomic<bool>> sleeping, DropFlag flag) {
  DropFlag keep = std::move(flag);
  co_await Watched(sleep(10s), std::move(sleeping));
}

Task<int> throw_int() {
  throw 7;
  co_return 0;
}

Task<int> throw_text(std::string text) {
  throw std::runtime_error(text);
  co_return 0;
}

// A join failure names its task by number (counted from 1 at spawn, blocking
// jobs included) and quotes the panic message with escapes.
TEST(RuntimeTest, JoinFailureTextsNameTheTaskNumber) {
  auto rt = make_runtime();
  auto first = rt.spawn(throw_text("boom"));
  auto second = rt.spawn(throw_int());
  auto job = rt.spawn_blocking([] { return 1; });
  auto quoted = rt.spawn(throw_text("say \"hi\"\\\n\x01"));
  auto slept = rt.spawn(sleep_forever(std::make_shared<std::atomic<bool>>(false), DropFlag(nullptr)));
  slept.abort();

  auto r1 = wait_blocking(first).value();
  auto r2 = wait_blocking(second).value();
  auto r3 = wait_blocking(quoted).value();
  auto r4 = wait_blocking(slept).value();
  ASSERT_TRUE(wait_blocking(job).value().ok());
  ASSERT_FALSE(r1.ok() || r2.ok() || r3.ok() || r4.ok());
  const std::uint64_t n = r1.error().task_id;
  ASSERT_GE(n, 1u);
  EXPECT_EQ(r1.error().text(), fmt::format("task {} panicked with message \"boom\"", n));
  EXPECT_EQ(r2.error().text(), fmt::format("task {} panicked", n + 1));
  EXPECT_EQ(r2.error().message, "unknown panic");
  EXPECT_EQ(r3.error().text(), fmt::format(R"(task {} panicked with message "say \"hi\"\\\n\u{{1}}")", n + 3));
  EXPECT_EQ(r4.error().text(), fmt::format("task {} was cancelled", n + 4));
}

// The bound is far below the 10 s sleep and far above a loaded machine's scheduling delay.
TEST(RuntimeTest, AbortOfSleepingTaskCompletesWithoutWaitingForTheSleep) {
  auto rt = make_runtime();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto sleeping = std::make_shared<std::atomic<bool>>(false);
  auto h = rt.spawn(sleep_forever(sleeping, DropFlag(dropped)));
  ASSERT_TRUE(until_waiting(sleeping));

  const auto t0 = Clock::now();
  h.abort();
  auto r = wait_blocking(h);
  const auto elapsed = Clock::now() - t0;

  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r.value().ok());
  EXPECT_TRUE(kivo_testing::error_of(r.value()).is_cancelled());
  EXPECT_LT(elapsed, 1s);
  EXPECT_TRUE(dropped->load()) << "the frame (and its locals) must be gone";
}

Task<int> inner_work() {
  co_await sleep(5ms);
  // Needs the runtime's (only) worker while the outer task blocks on it.
  auto h = spawn(answer());
  auto r = co_await h;
  co_return r.ok() ? r.value() : -1;
}

Task<int> block_inside_worker() {
  auto handle = Handle::try_current();
  if (!handle) co_return -2;
  auto r = handle->block_on(inner_work());
  co_return r.ok() ? r.value() : -3;
}

TEST(RuntimeTest, BlockOnInsideOneWorkerRuntimeCompletes) {
  auto rt = make_runtime(1);
  auto h = rt.spawn(block_inside_worker());
  auto r = wait_for(h);
  ASSERT_TRUE(r.has_value()) << "block_on inside the only worker deadlocked";
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(r->value(), 42);
  // The runtime still works afterwards.
  auto again = rt.block_on(block_inside_worker());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 42);
}

Task<Flavor> flavor_inside() { co_return current_flavor(); }

Task<std::string> refused_inside_current_thread() {
  std::string out;
  auto nested = Handle::try_current()->block_on(answer());
  out += (!nested.ok() && nested.error().kind == BlockOnError::Kind::CurrentThreadRuntime) ? "block_on refused;" : "?;";
  auto [tx, rx] = mpsc::channel<int>(1);
  (void)tx.try_send(1);
  auto sent = tx.blocking_send(2);  // would wait forever on this very thread
  out += sent.ok() ? "?;" : "blocking_send refused;";
  auto spawned = spawn(answer());
  auto joined = co_await spawned;
  out += joined.ok() ? std::to_string(joined.value()) : "?";
  co_return out;
}

TEST(RuntimeTest, CurrentThreadRuntimeRunsOnCallerAndRefusesBlockingCalls) {
  auto made = Runtime::current_thread();
  ASSERT_TRUE(made.ok());
  auto rt = std::move(made).value();
  EXPECT_EQ(rt.handle().flavor(), Flavor::CurrentThread);
  EXPECT_EQ(current_flavor(), Flavor::None);

  auto f = rt.block_on(flavor_inside());
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value(), Flavor::CurrentThread);

  auto r = rt.block_on(refused_inside_current_thread());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "block_on refused;blocking_send refused;42");

  auto mt = make_runtime(1);
  auto f2 = mt.block_on(flavor_inside());
  ASSERT_TRUE(f2.ok());
  EXPECT_EQ(f2.value(), Flavor::MultiThread);
}

int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string s;
    std::getline(comm, s);
    if (s == name) ++n;
  }
  closedir(d);
  return n;
}

Task<std::string> worker_name() { co_return current_thread_name(); }

TEST(RuntimeTest, WorkerThreadsCarryTheRuntimeName) {
  {
    auto rt = make_runtime(2, "kivo-bridge");
    EXPECT_EQ(threads_named("kivo-bridge"), 2);
    auto n = wait_for(rt.spawn(worker_name()));
    ASSERT_TRUE(n && n->ok());
    EXPECT_EQ(n->value(), "kivo-bridge");
  }
  // Joined threads can linger in /proc for a moment.
  for (int i = 0; i < 200 && threads_named("kivo-bridge") > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threads_named("kivo-bridge"), 0);

  auto rt = make_runtime(1, "subscription-hub");
  auto n = wait_for(rt.spawn(worker_name()));
  ASSERT_TRUE(n && n->ok());
  EXPECT_EQ(n->value(), "subscription-hu");
}

Task<int> block_on_sleep_inside_worker() {
  auto handle = Handle::try_current();
  if (!handle) co_return -2;
  auto r = handle->block_on(add_after_sleep(0, 0));  // really waits: a helper worker takes over meanwhile
  co_return r.ok() ? r.value() : -3;
}

// Like the process-wide runtimes, this one is never shut down: the helper
// worker of a finished blocking section must end (and be joined, which a
// thread sanitizer run checks at exit) without the runtime's shutdown.
// True once `n` threads carry `name` in three readings in a row (a thread
// that is leaving can be missed by one reading of the task list), within 5 s.
bool settles_at(const std::string& name, int n) {
  int in_a_row = 0;
  for (int i = 0; i < 500 && in_a_row < 3; ++i) {
    in_a_row = threads_named(name) == n ? in_a_row + 1 : 0;
    if (in_a_row < 3) std::this_thread::sleep_for(10ms);
  }
  return in_a_row == 3;
}

TEST(RuntimeTest, HelperWorkerOfAFinishedBlockingSectionEndsWhileTheRuntimeLives) {
  static const Runtime* forever = new Runtime(make_runtime(1, "kivo-forever"));
  ASSERT_TRUE(settles_at("kivo-forever", 1));  // a repeated run may start while the last helper leaves
  for (int round = 0; round < 3; ++round) {
    auto r = wait_for(forever->spawn(block_on_sleep_inside_worker()));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value(), 42);
  }
  EXPECT_TRUE(settles_at("kivo-forever", 1));
}

// Made before the kept runtime's exit handler registers, so destroyed after
// it runs: the static objects a worker's step may use. Its destructor watches
// for steps that still run.
struct StaticMadeEarlier {
  std::atomic<bool> gone{false};
  std::atomic<int> steps_after{0};
  ~StaticMadeEarlier() {
    gone = true;
    std::this_thread::sleep_for(100ms);
    if (steps_after.load() > 0) {
      std::fputs("a worker ran a step during static destruction\n", stderr);
      std::_Exit(3);
    }
  }
};

Task<void> tick_forever(StaticMadeEarlier* watched, std::atomic<bool>* ticking) {
  for (;;) {
    co_await sleep(1ms);
    ticking->store(true);
    if (watched->gone) ++watched->steps_after;
  }
}

TEST(RuntimeExit, KeptRuntimeRunsNoStepDuringStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static StaticMadeEarlier watched;
        static std::atomic<bool> ticking{false};
        auto built = Runtime::multi_thread({.thread_name = "kivo-kept", .worker_threads = 2});
        if (!built.ok()) std::_Exit(4);
        auto& kept = keep_until_exit(std::move(built).value());
        for (int i = 0; i < 4; ++i) (void)kept.spawn(tick_forever(&watched, &ticking));
        // A blocking-pool thread too: under the thread sanitizer an unjoined
        // one fails the exit.
        if (!wait_for(kept.spawn_blocking([] { return 1; }))) std::_Exit(5);
        while (!ticking) std::this_thread::sleep_for(1ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Its destructor, on the thread that destroys a task's frame, takes a while
// and then says so.
struct SaysWhenDestroyed {
  ~SaysWhenDestroyed() {
    std::this_thread::sleep_for(100ms);
    std::fputs("the late runtime finished shutting down\n", stderr);
  }
};

Task<void> hold_until_destroyed() {
  SaysWhenDestroyed says;
  co_await sleep(1h);
}

// A runtime shut down in the background while the process exits, by a
// kept runtime's blocking job that ends only once the exit has begun (as a
// device dropped by such a job shuts down its link's runtime): the exit
// waits for that shutdown. Another runtime shut down in the background
// before the exit hands over the first thread no one waits for after the
// kept runtime was made.
TEST(RuntimeExit, BackgroundShutdownStartedDuringTheExitIsWaitedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> exiting{false};
        auto built = Runtime::multi_thread({.thread_name = "kivo-kept", .worker_threads = 1});
        if (!built.ok()) std::_Exit(4);
        auto& kept = keep_until_exit(std::move(built).value());
        auto early = Runtime::multi_thread({.thread_name = "kivo-early", .worker_threads = 1});
        if (!early.ok()) std::_Exit(4);
        std::move(early).value().shutdown_background();
        auto late = Runtime::multi_thread({.thread_name = "kivo-late", .worker_threads = 1});
        if (!late.ok()) std::_Exit(4);
        // Never destroyed (the exit must not wait on its destructor); a
        // static pointer keeps it reachable for the leak check at exit.
        static auto* held = new std::optional<Runtime>(std::move(late).value());
        (void)(*held)->spawn(hold_until_destroyed());
        std::atomic<bool> job_started{false};
        (void)kept.spawn_blocking([&job_started] {
          job_started = true;
          while (!exiting) std::this_thread::sleep_for(1ms);
          // Past the exit handlers that run first.
          std::this_thread::sleep_for(50ms);
          std::move(**held).shutdown_background();
          return 0;
        });
        while (!job_started) std::this_thread::sleep_for(1ms);
        // Registered last, so it runs first.
        std::atexit([] { exiting = true; });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "the late runtime finished shutting down");
}

// Holds its worker's step until the kept runtime's exit stop holds the
// threads it joins, then blocks: the step ends only after that.
Task<void> block_once_the_exit_stop_took_its_threads(std::atomic<bool>* started, std::atomic<bool>* taken) {
  started->store(true);
  started->notify_all();
  taken->wait(false);
  { detail::BlockingSection blocking; }
  co_return;
}

// A worker of a kept runtime that enters a blocking section while the exit
// stops the runtime starts no thread that nothing joins (the thread
// sanitizer fails the exit on one; the stop counts them too).
TEST(RuntimeExit, BlockingSectionDuringTheExitStopLeavesNoThreadUnjoined) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> taken{false};
        static std::atomic<bool> started{false};
        detail::set_exit_stop_hooks({.threads_taken =
                                         [] {
                                           taken.store(true);
                                           taken.notify_all();
                                         },
                                     .stopped =
                                         [](std::size_t threads_left) {
                                           if (!taken.load()) std::_Exit(6);
                                           if (threads_left != 0) {
                                             std::fprintf(stderr, "%zu threads left unjoined\n", threads_left);
                                             std::_Exit(7);
                                           }
                                         }});
        auto built = Runtime::multi_thread({.thread_name = "kivo-kept", .worker_threads = 1});
        if (!built.ok()) std::_Exit(4);
        auto& kept = keep_until_exit(std::move(built).value());
        (void)kept.spawn(block_once_the_exit_stop_took_its_threads(&started, &taken));
        started.wait(false);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

Task<std::string> names_here_and_on_a_worker() {
  std::string here = current_thread_name();
  auto h = spawn(worker_name());
  auto there = co_await h;
  co_return here + "|" + (there.ok() ? there.value() : "?") + "|" + (Handle::try_current() ? "in" : "out");
}

TEST(RuntimeTest, BlockOnDrivesTheTaskOnTheCallingThread) {
  auto rt = make_runtime(2, "kivo-workers");
  std::string seen;
  std::thread caller([&] {
    set_current_thread_name("kivo-caller");
    auto r = rt.block_on(names_here_and_on_a_worker());
    seen = r.ok() ? r.value() : "error";
    seen += current_flavor() == Flavor::None ? "|left" : "|still inside";
  });
  caller.join();
  EXPECT_EQ(seen, "kivo-caller|kivo-workers|in|left");
}

Task<int> drop_then_sleep(std::shared_ptr<std::optional<Runtime>> holder) {
  holder->reset();
  co_await sleep(10s);
  co_return 1;
}

TEST(RuntimeTest, RuntimeDroppedInsideBlockOnCancelsTheBlockedTask) {
  auto holder = std::make_shared<std::optional<Runtime>>(make_runtime());
  Handle handle = (*holder)->handle();
  const auto t0 = Clock::now();
  auto r = handle.block_on(drop_then_sleep(std::move(holder)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, BlockOnError::Kind::Cancelled);
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(RuntimeTest, ThreadNamesAreCutTo15Bytes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"kivo-bridge", "kivo-bridge"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"subscription-hub", "subscription-hu"},
      {"kivo-glove-calibration", "kivo-glove-cali"},
      {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},  // no half character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.in), c.out) << c.in;
}

Task<int> hold_until_cancelled(oneshot::Receiver<int> never, DropFlag flag) {
  DropFlag keep = std::move(flag);
  auto r = co_await never.recv();
  co_return r.ok() ? 1 : 0;
}

Task<int> forever(std::shared_ptr<std::atomic<bool>> sleeping) {
  co_await Watched(sleep(3600s), std::move(sleeping));
  co_return 0;
}

TEST(RuntimeTest, ShutdownCancelsTasksAndReleasesBlockedCallers) {
  auto rt = std::make_optional(make_runtime());
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = oneshot::channel<int>();
  auto h = rt->spawn(hold_until_cancelled(std::move(rx), DropFlag(dropped)));

  // A plain thread blocked on the runtime must come back when it goes away.
  std::optional<Result<int, BlockOnError>> blocked;
  auto sleeping = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&blocked, sleeping, handle = rt->handle()] { blocked.emplace(handle.block_on(forever(sleeping))); });
  ASSERT_TRUE(until_waiting(sleeping));

  rt.reset();
  t.join();
  ASSERT_TRUE(blocked.has_value());
  ASSERT_FALSE(blocked->ok());
  EXPECT_EQ(blocked->error().kind, BlockOnError::Kind::Cancelled);

  auto r = wait_for(h);
  ASSERT_TRUE(r && !r->ok());
  EXPECT_TRUE(r->error().is_cancelled());
  EXPECT_TRUE(dropped->load());
  EXPECT_TRUE(tx.is_closed());
}

Task<void> drop_runtime(std::shared_ptr<std::optional<Runtime>> holder) {
  co_await sleep(1ms);
  holder->reset();  // ~Runtime on one of its own workers
  co_return;
}

TEST(RuntimeTest, RuntimeDroppedFromItsOwnThreadNeitherCrashesNorHangs) {
  auto holder = std::make_shared<std::optional<Runtime>>(make_runtime(2, "kivo-selfdrop"));
  auto [tx, rx] = oneshot::channel<int>();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  Handle handle = (*holder)->handle();
  auto pending = handle.spawn(hold_until_cancelled(std::move(rx), DropFlag(dropped)));
  auto dropper = handle.spawn(drop_runtime(std::move(holder)));

  // The pending task is torn down by the background shutdown.
  auto closed = wait_for(pending);
  ASSERT_TRUE(closed.has_value()) << "shutdown from an own worker hung";
  EXPECT_FALSE(closed->ok());
  EXPECT_TRUE(dropped->load());
  auto d = wait_for(dropper);
  ASSERT_TRUE(d.has_value());
  (void)tx;

  auto late = handle.spawn(answer());
  auto lr = wait_for(late);
  ASSERT_TRUE(lr && !lr->ok());
  EXPECT_TRUE(lr->error().is_cancelled());

  // The runtime's threads end.
  for (int i = 0; i < 500 && threads_named("kivo-selfdrop") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads_named("kivo-selfdrop"), 0);
}

Task<int> drop_current_thread_runtime(std::shared_ptr<std::optional<Runtime>> holder) {
  holder->reset();
  co_await yield_now();
  co_return 7;
}

TEST(RuntimeTest, CurrentThreadRuntimeDroppedInsideItsBlockOn) {
  auto made = Runtime::current_thread();
  ASSERT_TRUE(made.ok());
  auto holder = std::make_shared<std::optional<Runtime>>(std::move(made).value());
  Handle handle = (*holder)->handle();
  auto r = handle.block_on(drop_current_thread_runtime(std::move(holder)));
  // The task was torn down at its next await; nothing crashed or hung.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, BlockOnError::Kind::Cancelled);
}

TEST(RuntimeTest, SpawnBlockingRunsOnThePoolAndCatchesEverything) {
  auto rt = make_runtime(1, "kivo-pool");
  auto h = rt.spawn_blocking([] {
    std::this_thread::sleep_for(5ms);
    return current_thread_name() + (current_flavor() == Flavor::None ? ":plain" : ":worker") +
           (Handle::try_current() ? ":in-runtime" : ":outside");
  });
  auto r = wait_for(h);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value(), "kivo-pool:plain:in-runtime");

  auto bad = rt.spawn_blocking([]() -> int { throw std::logic_error("blocking boom"); });
  auto rb = wait_for(bad);
  ASSERT_TRUE(rb && !rb->ok());
  EXPECT_EQ(rb->error().message, "blocking boom");

  // Blocking jobs that wait on each other each get their own thread.
  auto [tx, rx] = oneshot::channel<int>();
  auto waiter = rt.spawn_blocking([rx = std::move(rx)]() mutable { return rx.blocking_recv().value_or(-1); });
  auto sender = rt.spawn_blocking([tx = std::move(tx)]() mutable { return tx.send(9).ok(); });
  auto rw = wait_for(waiter);
  ASSERT_TRUE(rw && rw->ok());
  EXPECT_EQ(rw->value(), 9);
  (void)wait_for(sender);

  EXPECT_TRUE(spawn(answer()).is_finished()) << "spawn outside a runtime drops the task";
}

Task<long> ping_pong(int rounds) {
  auto [to_b, b_in] = mpsc::channel<int>(4);
  auto [to_a, a_in] = mpsc::channel<int>(4);
  struct B {
    static Task<void> run(mpsc::Receiver<int> in, mpsc::Sender<int> out) {
      for (;;) {
        auto v = co_await in.recv();
        if (!v) co_return;
        auto s = co_await out.send(*v + 1);
        if (!s.ok()) co_return;
      }
    }
  };
  auto hb = spawn(B::run(std::move(b_in), std::move(to_a)));
  long sum = 0;
  for (int i = 0; i < rounds; ++i) {
    auto s = co_await to_b.send(i);
    if (!s.ok()) co_return -1;
    auto v = co_await a_in.recv();
    if (!v) co_return -1;
    sum += *v;
    if (i % 64 == 0) co_await yield_now();
  }
  { auto drop = std::move(to_b); }
  auto done = co_await hb;
  co_return done.ok() ? sum : -2;
}

TEST(RuntimeTest, TasksExchangeMessagesAcrossWorkers) {
  auto rt = make_runtime(4);
  std::vector<JoinHandle<long>> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(rt.spawn(ping_pong(2000)));
  for (auto& h : hs) {
    auto r = wait_for(h, 60s);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value(), 2000L * 1999 / 2 + 2000);
  }
}

Task<int> yield_until(std::shared_ptr<std::atomic<bool>> flag) {
  int turns = 0;
  while (!flag->load()) {
    co_await yield_now();
    ++turns;
  }
  co_return turns;
}

Task<void> raise(std::shared_ptr<std::atomic<bool>> flag) {
  flag->store(true);
  co_return;
}

// A task that yields goes on on the worker it ran on, yet behind the tasks
// queued meanwhile: one worker that a task keeps yielding on still runs them.
TEST(RuntimeTest, YieldingTaskLetsTheTasksQueuedOnItsWorkerRun) {
  auto rt = make_runtime(1);
  for (int round = 0; round < 20; ++round) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto yielding = rt.spawn(yield_until(flag));
    auto raising = rt.spawn(raise(flag));
    auto turns = wait_for(yielding);
    ASSERT_TRUE(turns && turns->ok()) << round;
    ASSERT_TRUE(wait_for(raising)) << round;
  }
}

// Two plain threads hand a value back and forth, each parked in a blocking
// receive between turns: no wake-up is lost, whether it comes before the
// receiver parks or while it sleeps; a wait with a deadline that a value
// beats ends with the value, and a wake left over from it does not end the
// next wait before its deadline.
TEST(RuntimeTest, PlainThreadsParkedInBlockingWaitsLoseNoWakeUp) {
  constexpr int kTurns = 20000;
  auto [to_b, b_rx] = mpsc::channel<int>(1);
  auto [to_a, a_rx] = mpsc::channel<int>(1);
  std::thread b([&, rx = std::move(b_rx), tx = to_a]() mutable {
    while (auto v = rx.blocking_recv()) {
      if (!tx.try_send(*v + 1).ok()) return;
    }
  });
  long sum = 0;
  for (int i = 0; i < kTurns; ++i) {
    ASSERT_TRUE(to_b.try_send(i).ok());
    auto got = (i % 2 == 0) ? a_rx.blocking_recv() : wait_blocking(timeout(10s, a_rx.recv())).value().value();
    ASSERT_TRUE(got.has_value());
    sum += *got;
  }
  { auto drop = std::move(to_b); }
  b.join();
  EXPECT_EQ(sum, long{kTurns} * (kTurns - 1) / 2 + kTurns);
  const auto t0 = Clock::now();
  EXPECT_FALSE(wait_blocking(timeout(20ms, a_rx.recv())).value().ok());
  EXPECT_GE(Clock::now() - t0, 20ms);
}

// Asks for `spin` before parking, tells the test it waits, and awaits `rx`.
Task<int> await_with_spin(oneshot::Receiver<int> rx, Duration spin, std::atomic<bool>* waiting) {
  spin_before_park(spin);
  waiting->store(true);
  auto got = co_await rx.recv();
  co_return got.ok() ? got.value() : -1;
}

long voluntary_switches_of_this_thread() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

TEST(RuntimeTest, BlockOnSpinsForAWakeUpWithinItsBudgetAndSleepsOtherwise) {
  struct Case {
    const char* name;
    Duration spin;
    Duration send_after;
    bool sleeps;
  };
  const Case cases[] = {
      {"no budget", 0s, 50ms, true},
      {"answer within the budget", 10s, 2ms, false},
      {"answer after the budget", 200us, 50ms, true},
  };
  auto rt = make_runtime(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot::channel<int>();
    std::atomic<bool> waiting{false};
    std::thread sender([&, tx = std::move(tx)]() mutable {
      while (!waiting.load()) std::this_thread::yield();
      std::this_thread::sleep_for(c.send_after);
      (void)tx.send(7);
    });
    const long before = voluntary_switches_of_this_thread();
    auto r = rt.block_on(await_with_spin(std::move(rx), c.spin, &waiting));
    const long slept = voluntary_switches_of_this_thread() - before;
    sender.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 7);
    if (c.sleeps) EXPECT_GE(slept, 1);
    else EXPECT_EQ(slept, 0);
  }
}

TEST(RuntimeTest, SpinningBlockOnEndsAtItsTimeLimitAndOnShutdown) {
  auto rt = make_runtime(1);
  auto [tx, rx] = oneshot::channel<int>();
  std::atomic<bool> waiting{false};
  auto t0 = Clock::now();
  auto timed = rt.block_on([](oneshot::Receiver<int> rx, std::atomic<bool>* waiting) -> Task<bool> {
    spin_before_park(10s);
    waiting->store(true);
    auto got = co_await timeout(30ms, rx.recv());
    co_return got.ok();
  }(std::move(rx), &waiting));
  ASSERT_TRUE(timed.ok());
  EXPECT_FALSE(timed.value());
  EXPECT_LT(Clock::now() - t0, 5s);

  auto holder = std::make_shared<std::optional<Runtime>>(make_runtime(1));
  Handle handle = (*holder)->handle();
  auto [tx2, rx2] = oneshot::channel<int>();
  waiting = false;
  std::thread dropper([&] {
    while (!waiting.load()) std::this_thread::yield();
    holder->reset();
  });
  t0 = Clock::now();
  auto dropped = handle.block_on(await_with_spin(std::move(rx2), 10s, &waiting));
  dropper.join();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, BlockOnError::Kind::Cancelled);
  EXPECT_LT(Clock::now() - t0, 5s);
}

}  // namespace
}  // namespace kivo::rt::testing
