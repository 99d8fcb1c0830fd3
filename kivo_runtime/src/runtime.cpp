// Runtimes and their entry points: building a runtime, the calling thread's
// runtime, spawning onto a runtime and driving a task from a plain thread.
#include "kivo_rt/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "parker.hpp"
#include "runtime_core.hpp"
#include "thread_context.hpp"

namespace kivo::rt {
namespace detail {

// ---------------------------------------------------------------- entry points

std::shared_ptr<RuntimeCore> current_runtime() noexcept {
  // lock() gives null once the last owner of the runtime has let go, so a thread still working for
  // it gets no new reference to a runtime being destroyed.
  return tl_ctx.rt ? tl_ctx.rt->weak_from_this().lock() : nullptr;
}

void submit_task(RuntimeCore& rt, std::shared_ptr<TaskCoreBase> task) {
  task->bind_self();
  // A task the runtime refuses to register is never posted; it is destroyed here instead.
  if (!rt.register_task(task)) {
    task->try_destroy_at_shutdown();
    return;
  }
  rt.post_task(std::move(task));
}

Flavor runtime_flavor(const RuntimeCore& rt) noexcept { return rt.flavor(); }
const std::string& runtime_name(const RuntimeCore& rt) noexcept { return rt.name(); }
void drive_current_thread(RuntimeCore& rt, JoinStateBase& until) { rt.drive(until); }

// Runs the task on the calling thread, one step per pending wake, until `done` is finished. The
// local driver is set before post_self(), so the very first post already finds it. The thread's
// context is saved and put back, which lets a nested drive return to the outer one's runtime.
void drive_local(RuntimeCore& rt, const std::shared_ptr<TaskCoreBase>& task, const JoinStateBase& done) {
  auto parker = std::make_shared<Parker>();  // own one: drives may nest on a thread
  task->set_local_driver(parker);
  task->bind_self();
  const ThreadCtx saved = tl_ctx;
  tl_ctx = ThreadCtx{&rt, Flavor::MultiThread, false};
  if (rt.register_task(task)) {
    task->post_self();
    while (!done.is_finished()) {
      // Tested before each park. A wake that arrives after the test leaves the parker notified, so
      // park_until() returns at once and the loop tests again.
      if (task->take_local_pending()) {
        // Cleared before the step, so the next park spins only for what this step asks through
        // spin_before_park().
        tl_spin_budget = {};
        task->run_step();
      } else {
        // A wake already there (the one that posted the last step) costs
        // nothing; the budget goes to the first park that waits.
        if (parker->park_until(Instant::max(), tl_spin_budget)) tl_spin_budget = {};
      }
    }
    tl_spin_budget = {};
  } else {
    task->try_destroy_at_shutdown();
  }
  tl_ctx = saved;
}

std::shared_ptr<WakeTarget> thread_parker() {
  // Shared ownership lets a waker that holds the parker outlive the thread.
  thread_local std::shared_ptr<Parker> parker = std::make_shared<Parker>();
  return parker;
}

// The cast requires a parker that came from thread_parker(). No spin budget is passed, so the
// thread sleeps right away unless a wake is already there.
void park_until(WakeTarget& parker, Instant deadline) { static_cast<Parker&>(parker).park_until(deadline); }

}  // namespace detail

// ---------------------------------------------------------------- public API

Flavor current_flavor() noexcept { return detail::tl_ctx.flavor; }

void spin_before_park(std::chrono::nanoseconds budget) noexcept {
  // Only ever raises the budget: requests of 20 and then 5 microseconds leave 20.
  detail::tl_spin_budget = std::max(detail::tl_spin_budget, budget);
}

// Linux allows 15 bytes plus the terminator. A longer name is cut at the start of a UTF-8
// character: with 14 ASCII letters and one two-byte character, byte 15 is a continuation byte, so
// n steps back to 14 and the whole character is dropped.
std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

void set_current_thread_name(std::string_view name) {
  const std::string cut = os_thread_name(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::optional<Handle> Handle::try_current() {
  auto rt = detail::current_runtime();
  if (!rt) return std::nullopt;
  return Handle(std::move(rt));
}

Result<Runtime, RuntimeError> Runtime::multi_thread(RuntimeOptions options) {
  std::size_t n = options.worker_threads;
  // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of one
  // worker.
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  std::shared_ptr<detail::RuntimeCore> core;
  try {
    core = std::make_shared<detail::RuntimeCore>(std::move(options.thread_name), Flavor::MultiThread,
                                                 options.max_blocking_threads);
    core->start_workers(n);
  } catch (const std::exception& e) {
    // start_workers() can throw when the core already exists, so it is shut down before the error
    // is returned; `core` is null if its construction threw.
    if (core) core->shutdown(true);
    return kivo::err(RuntimeError{e.what()});
  }
  return Runtime(std::move(core));
}

Result<Runtime, RuntimeError> Runtime::current_thread(std::string name) {
  try {
    return Runtime(std::make_shared<detail::RuntimeCore>(std::move(name), Flavor::CurrentThread, 64));
  } catch (const std::exception& e) {
    return kivo::err(RuntimeError{e.what()});
  }
}

Runtime& Runtime::operator=(Runtime&& o) noexcept {
  // Self-assignment must be excluded, as it would shut down the very runtime being kept. Otherwise
  // the old runtime is shut down before its handle is replaced.
  if (this != &o) {
    shutdown(true);
    handle_ = std::move(o.handle_);
  }
  return *this;
}

}  // namespace kivo::rt
