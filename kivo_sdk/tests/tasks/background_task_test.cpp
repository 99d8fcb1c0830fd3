// Bounded shutdown of background tasks: a task that honours its cancellation
// signal, one that ignores it, one that fails, and a shutdown from a thread
// that drives a current-thread runtime.
#include "kivo_sdk/tasks/background_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::tasks {
namespace {

using kivo::log::Level;
namespace rt = kivo::rt;

// Runs one worker coroutine in three ways and checks how shutting down its BackgroundTask ends it
// and what gets logged. Fixture spawns the worker on a two-thread runtime and hands the task the
// same cancellation token. The worker reports through two shared flags: `started` once its body
// runs, `dropped` once its frame is destroyed. Tests poll these flags, since an abort may take
// effect after shutdown has returned.
enum class Behaviour { Cooperate, Ignore, Fail };

// Sets its flag when the task's frame goes, at its end or on abort.
struct SetOnDrop {
  // Shared with the test, which reads it after the coroutine frame is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetOnDrop() {
    if (flag) flag->store(true);
  }
};

rt::Task<void> worker(rt::CancellationToken cancel, Behaviour behaviour, std::shared_ptr<std::atomic<bool>> dropped,
                      std::shared_ptr<std::atomic<bool>> started) {
  // Lives in the coroutine frame, so a return, a throw and an abort all set the flag.
  SetOnDrop guard{std::move(dropped)};
  started->store(true);
  if (behaviour == Behaviour::Ignore) {
    // Local and notified by nobody: the wait ignores the cancellation token, and only an abort
    // ends it.
    rt::Notify never;
    auto n = never.notified();
    co_await n;
    co_return;
  }
  auto c = cancel.cancelled();
  co_await c;
  // Thrown after the cancellation, so the failure turns up while shutdown is waiting for the task.
  if (behaviour == Behaviour::Fail) throw std::runtime_error("boom");
}

struct Fixture {
  rt::Runtime runtime = rt::Runtime::multi_thread({.thread_name = "bg-test", .worker_threads = 2}).value();
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);

  // The worker and the returned task hold the same token; without that, shutdown couldn't reach
  // the worker. `owner` may stay null.
  BackgroundTask start(Behaviour behaviour, std::shared_ptr<const kivo_client::ClientDevice> owner = nullptr) {
    rt::CancellationToken cancel;
    auto join = runtime.spawn(worker(cancel, behaviour, dropped, started));
    return BackgroundTask(runtime.handle(), "dev", cancel, std::move(join), std::move(owner));
  }
};

TEST(BackgroundTask, ShutdownReportsHowTheTaskEnded) {
  struct Case {
    Behaviour behaviour;
    Level level;
    const char* line;
  };
  const Case cases[] = {
      {Behaviour::Cooperate, Level::Debug, "[dev] background task exited"},
      {Behaviour::Fail, Level::Warn, "[dev] background task ended abnormally: task panicked: boom"},
      {Behaviour::Ignore, Level::Warn, "[dev] background task still running after 2s, giving up"},
  };
  for (const auto& c : cases) {
    // Declared before the fixture, so it still captures while the runtime is torn down.
    kivo::log::ScopedCapture capture;
    Fixture f;
    BackgroundTask::shutdown(f.start(c.behaviour));
    EXPECT_TRUE(capture->contains(c.level, kBackgroundTaskTarget, c.line)) << c.line;
    // Whatever happened, the task is gone afterwards (the ignoring one by abort).
    EXPECT_TRUE(kivo_testing::wait_until([&] { return f.dropped->load(); })) << c.line;
  }
}

TEST(BackgroundTask, ShutdownOnCurrentThreadRuntimeAbortsWithoutWaiting) {
  kivo::log::ScopedCapture capture;
  Fixture f;
  auto task = std::make_shared<std::optional<BackgroundTask>>(f.start(Behaviour::Ignore));
  // A task aborted before its first step would never build the guard, and `dropped` would stay
  // false.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return f.started->load(); }));
  auto local = rt::Runtime::current_thread("bg-local").value();
  struct Call {
    static rt::Task<void> run(std::shared_ptr<std::optional<BackgroundTask>> t) {
      BackgroundTask::shutdown(std::move(**t));
      co_return;
    }
  };
  // block_on makes this thread the driver of the current-thread runtime, the situation in which
  // shutdown must not wait.
  ASSERT_TRUE(local.block_on(Call::run(task)).ok());
  EXPECT_TRUE(capture->contains(Level::Debug, kBackgroundTaskTarget,
                                "[dev] current_thread caller: cancel sent without waiting"));
  EXPECT_TRUE(kivo_testing::wait_until([&] { return f.dropped->load(); }));
  // No warning means that the 2s wait of the other path was not entered.
  EXPECT_EQ(capture->count_containing(Level::Warn, kBackgroundTaskTarget, "still running"), 0u);
}

TEST(BackgroundTask, RunsOnlyForItsOwnClientDevice) {
  testing::ScriptedHand* hand = nullptr;
  auto owner = testing::hand_client(hand, {});
  auto other = testing::hand_client(hand, {});
  Fixture f;
  auto task = f.start(Behaviour::Cooperate, owner);
  EXPECT_TRUE(task.is_running_for(*owner));
  EXPECT_FALSE(task.is_running_for(*other));
  auto unowned = f.start(Behaviour::Cooperate);
  // A task without an owner matches no device, though it is still running.
  EXPECT_FALSE(unowned.is_running_for(*owner));
  BackgroundTask::shutdown(std::move(unowned));
  rt::CancellationToken cancel;
  auto finished = BackgroundTask(f.runtime.handle(), "dev", cancel,
                                 f.runtime.spawn(worker(cancel, Behaviour::Cooperate, f.dropped, f.started)), owner);
  cancel.cancel();
  EXPECT_TRUE(kivo_testing::wait_until([&] { return finished.is_finished(); }));
  // The owner matches, but a finished task no longer counts as running.
  EXPECT_FALSE(finished.is_running_for(*owner));
  BackgroundTask::shutdown(std::move(task));
}

}  // namespace
}  // namespace kivo_sdk::tasks
