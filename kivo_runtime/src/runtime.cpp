// Runtime core: asio io_context + named worker threads, helper workers for
// blocking sections, the blocking pool, task scheduling and shutdown.
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/io.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <latch>
#include <list>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>

#include "kivo_rt/log.hpp"
#include "kivo_rt/log_targets.hpp"

namespace kivo::rt {
namespace detail {
namespace {

constexpr auto kHelperPoll = std::chrono::milliseconds(20);

struct ThreadCtx {
  RuntimeCore* rt = nullptr;
  Flavor flavor = Flavor::None;
  bool worker = false;  // runs the runtime's tasks (worker, helper or driver)
};
thread_local ThreadCtx tl_ctx;
// Set while an I/O completion handler wakes its task (io::wake_after_io).
thread_local bool tl_waking_after_io = false;
// Set while a task that was woken during its own step (a yield, or a wake
// from elsewhere meanwhile) queues its next step, from the thread that ran it.
thread_local bool tl_continuing = false;
// How long the thread may spin before it parks, asked for by the last step it
// ran (spin_before_park); only drive_local reads it.
thread_local std::chrono::nanoseconds tl_spin_budget{0};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A thread's wake-up flag on one futex word: a wake costs a system call only
// when the thread really sleeps, and the woken thread takes no lock that the
// waking one might still hold.
class Parker final : public WakeTarget {
 public:
  void wake() override {
    if (state_.exchange(kNotified, std::memory_order_acq_rel) == kParked) futex_wake();
  }
  // Only the owning thread parks. With a `spin` budget it first watches the
  // flag for up to that long (never past `deadline`), so a wake that comes
  // meanwhile costs neither side a system call. False when a wake was there
  // already and the thread did not wait at all.
  bool park_until(Instant deadline, std::chrono::nanoseconds spin = {}) {
    if (state_.exchange(kEmpty, std::memory_order_acquire) == kNotified) return false;
    if (spin.count() > 0 && spin_until(std::min(deadline, Clock::now() + spin))) return true;
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_acquire)) {
      state_.store(kEmpty, std::memory_order_relaxed);  // woken in between
      return true;
    }
    for (;;) {
      futex_wait(deadline);
      int notified = kNotified;
      if (state_.compare_exchange_strong(notified, kEmpty, std::memory_order_acquire)) return true;
      if (deadline != Instant::max() && Clock::now() >= deadline) {
        // Time is up; a wake that came meanwhile is taken with it.
        state_.store(kEmpty, std::memory_order_release);
        return true;
      }
    }
  }

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kParked = 1;
  static constexpr int kNotified = 2;

  // True once a wake came (and was taken) before `until`.
  bool spin_until(Instant until) noexcept {
    for (unsigned i = 1;; ++i) {
      if (state_.load(std::memory_order_relaxed) == kNotified) {
        state_.exchange(kEmpty, std::memory_order_acquire);
        return true;
      }
      cpu_relax();
      if (i % 64 == 0) {
        if (Clock::now() >= until) return false;
        // The thread that will wake this one may be waiting for this CPU.
        std::this_thread::yield();
      }
    }
  }
  int* word() noexcept { return reinterpret_cast<int*>(&state_); }
  void futex_wake() noexcept { (void)::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
  // Sleeps while the word says parked, until `deadline` (steady clock, which
  // is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures against).
  void futex_wait(Instant deadline) noexcept {
    timespec at{};
    const timespec* until = nullptr;
    if (deadline != Instant::max()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
      at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      until = &at;
    }
    (void)::syscall(SYS_futex, word(), FUTEX_WAIT_BITSET_PRIVATE, kParked, until, nullptr, FUTEX_BITSET_MATCH_ANY);
  }

  std::atomic<int> state_{kEmpty};
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
};

// Threads no runtime waits for any more: shutdown threads of runtimes dropped
// without waiting for them, and helper workers retired after a blocking
// section (a runtime that lives until the process exits never joins those).
// Each is joined once it has ended: when the next one is handed over, or at
// the latest when the process exits, before the static objects its work uses
// (asio's error categories among them) are destroyed.
//
// Exit handlers run in the reverse order of their registration. The one
// registered with the first thread handed over joins early in the exit. A
// second one, registered when the first runtime is made, runs after the
// handlers of everything made with runtimes and joins what was handed over
// during the exit: a kept runtime's blocking job that ends only while the
// kept runtime stops can shut another runtime down in the background. One
// handed over after that is left running, as one that does not end in time.
class OrphanThreads {
 public:
  static OrphanThreads& get() {
    static auto* threads = new OrphanThreads();  // never destroyed: the exit handlers use it
    return *threads;
  }

  void install_last_sweep() {
    std::lock_guard lk(m_);
    if (last_sweep_) return;
    io::make_error_categories();
    last_sweep_ = std::atexit([] {
                    get().close();
                    get().join_all();
                  }) == 0;
  }

  void add(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
    std::vector<Entry> ended;
    {
      std::lock_guard lk(m_);
      if (closed_) {
        // Past the last sweep (a job the exit gave up waiting for ended
        // late): no one is left to join it.
        thread.detach();
        return;
      }
      auto it = std::stable_partition(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.done->load(); });
      std::move(it, threads_.end(), std::back_inserter(ended));
      threads_.erase(it, threads_.end());
      threads_.push_back({std::move(thread), std::move(done)});
      if (!exit_handler_) {
        io::make_error_categories();
        exit_handler_ = std::atexit([] { get().join_all(); }) == 0;
      }
    }
    for (auto& e : ended) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Waits for each thread a bounded time: one that cannot end (it would have
  // to join the thread calling exit) is left running.
  void join_all() {
    std::vector<Entry> all;
    {
      std::lock_guard lk(m_);
      all.swap(threads_);
    }
    for (auto& e : all) {
      const auto give_up = std::chrono::steady_clock::now() + kExitJoinLimit;
      while (!e.done->load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (e.done->load()) e.thread.join();
      else e.thread.detach();
    }
  }

  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
  }

  static constexpr auto kExitJoinLimit = std::chrono::seconds(10);
  std::mutex m_;
  std::vector<Entry> threads_;
  bool exit_handler_ = false;
  bool last_sweep_ = false;
  bool closed_ = false;  // the last sweep has begun
};

}  // namespace

// The deadlines of a runtime's sleeping futures in one ordered set, served
// by one asio timer set for the earliest. A future that stops waiting before
// its deadline (a time limit whose work finished first, the usual case) just
// leaves the set: cancelling an asio timer would post the cancelled wait and
// wake a worker only to drop it.
class Deadlines {
 public:
  struct Entry {
    Waker waker;
    bool queued = false;
    std::multimap<Instant, Entry*>::iterator pos;
  };

  explicit Deadlines(asio::io_context& io) : timer_(io) {}

  // `e` wakes `waker` at `at` (its earlier deadline, if any, is dropped).
  void arm(Entry& e, Instant at, const Waker& waker) {
    std::lock_guard lk(m_);
    if (e.queued) queue_.erase(e.pos);
    e.waker = waker;
    e.pos = queue_.emplace(at, &e);
    e.queued = true;
    if (at < armed_) set_locked(at);
  }
  void disarm(Entry& e) {
    std::lock_guard lk(m_);
    if (e.queued) queue_.erase(e.pos);
    e.queued = false;
  }

 private:
  void set_locked(Instant at) {
    armed_ = at;
    const std::uint64_t gen = ++gen_;
    timer_.expires_at(at);
    timer_.async_wait([this, gen](const std::error_code& ec) {
      if (!ec) fire(gen);
    });
  }
  void fire(std::uint64_t gen) {
    std::vector<Waker> due;
    {
      std::lock_guard lk(m_);
      if (gen != gen_) return;  // set again since, for an earlier deadline
      armed_ = Instant::max();
      const Instant now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        Entry* e = queue_.begin()->second;
        e->queued = false;
        due.push_back(std::move(e->waker));
        queue_.erase(queue_.begin());
      }
      if (!queue_.empty()) set_locked(queue_.begin()->first);
    }
    for (auto& w : due) w.wake();
  }

  std::mutex m_;
  std::multimap<Instant, Entry*> queue_;
  asio::steady_timer timer_;        // used under m_ only
  Instant armed_ = Instant::max();  // what timer_ waits for
  std::uint64_t gen_ = 0;           // which of timer_'s waits is the current one
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  RuntimeCore(std::string name, Flavor flavor, std::size_t max_blocking)
      : name_(std::move(name)),
        flavor_(flavor),
        max_blocking_(std::max<std::size_t>(1, max_blocking)),
        guard_(asio::make_work_guard(io_)) {
    OrphanThreads::get().install_last_sweep();
  }

  ~RuntimeCore() = default;

  asio::io_context& io() noexcept { return io_; }
  Deadlines& deadlines() noexcept { return deadlines_; }
  const std::string& name() const noexcept { return name_; }
  Flavor flavor() const noexcept { return flavor_; }

  // Returns once every worker runs and carries its name.
  void start_workers(std::size_t n) {
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n));
    std::size_t launched = 0;
    {
      std::lock_guard lk(thr_m_);
      try {
        for (; launched < n; ++launched) workers_.emplace_back([this, started] { worker_main(*started); });
      } catch (...) {
        started->count_down(static_cast<std::ptrdiff_t>(n - launched));
        throw;
      }
    }
    started->wait();
  }

  // For a runtime kept until the process exits, from the exit handler: no
  // worker may run a step while static objects are destroyed (asio's error
  // categories among them), so the workers and helpers are stopped and joined
  // (a bounded wait: one that cannot leave is left running). No task is
  // destroyed: their frames may hold objects already gone.
  void stop_workers_at_exit() {
    io_.stop();
    std::vector<std::thread> threads;
    std::deque<std::shared_ptr<BlockingJobBase>> queued;
    {
      std::lock_guard lk(bp_m_);
      bp_stop_ = true;
      queued.swap(bp_queue_);
      threads.swap(bp_threads_);
    }
    bp_cv_.notify_all();
    for (auto& j : queued) j->cancel();
    queued.clear();
    std::list<Helper> helpers;
    {
      std::lock_guard lk(thr_m_);
      for (auto& t : workers_) threads.push_back(std::move(t));
      workers_.clear();
      helpers.swap(helpers_);
    }
    const auto give_up = std::chrono::steady_clock::now() + kExitStopLimit;
    const auto all_left = [&] {
      return running_workers_.load() == 0 && running_pool_.load() == 0 &&
             std::all_of(helpers.begin(), helpers.end(), [](const Helper& h) { return h.done->load(); });
    };
    while (!all_left() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool left = all_left();
    for (auto& t : threads) left ? t.join() : t.detach();
    for (auto& h : helpers) left ? h.thread.join() : h.thread.detach();
  }

  // ---- tasks ----
  bool register_task(const std::shared_ptr<TaskCoreBase>& t) {
    std::lock_guard lk(reg_m_);
    if (closed_) return false;
    t->reg_self = t;
    t->reg_prev = nullptr;
    t->reg_next = reg_head_;
    if (reg_head_) reg_head_->reg_prev = t.get();
    reg_head_ = t.get();
    return true;
  }
  std::shared_ptr<TaskCoreBase> unregister_task(TaskCoreBase& t) {
    std::lock_guard lk(reg_m_);
    if (!t.reg_self) return {};
    if (t.reg_prev) t.reg_prev->reg_next = t.reg_next;
    else reg_head_ = t.reg_next;
    if (t.reg_next) t.reg_next->reg_prev = t.reg_prev;
    t.reg_prev = t.reg_next = nullptr;
    return std::move(t.reg_self);
  }
  void post_task(std::shared_ptr<TaskCoreBase> t) {
    if ((tl_waking_after_io || tl_continuing) && tl_ctx.rt == this && tl_ctx.worker) {
      // This thread's own queue: the task runs here once the handler returns,
      // behind what is queued already, and no other worker is woken for it
      // (a task that goes on stays where it ran, which is warm).
      asio::defer(io_, [t = std::move(t)] { t->run_step(); });
      return;
    }
    asio::post(io_, [t = std::move(t)] { t->run_step(); });
  }

  // ---- blocking sections ----
  bool add_helper() {
    std::list<Helper> finished;
    bool ok = false;
    {
      std::lock_guard lk(thr_m_);
      reap_helpers_locked(finished);
      if (!shutdown_started_.load()) {
        try {
          auto& h = helpers_.emplace_back();
          try {
            h.thread = std::thread([this, hp = &h] { helper_main(*hp); });
            ok = true;
          } catch (...) {
            helpers_.pop_back();
            throw;
          }
        } catch (const std::exception& e) {
          KIVO_ERROR(log_target::kRuntime, "Runtime {}: cannot start a helper worker: {}", name_, e.what());
        }
      }
    }
    for (auto& h : finished) h.thread.join();
    return ok;
  }
  void retire_helper() { retire_.fetch_add(1); }

  // ---- blocking pool ----
  void submit_blocking(std::shared_ptr<BlockingJobBase> job) {
    std::unique_lock lk(bp_m_);
    if (bp_stop_) {
      lk.unlock();
      job->cancel();
      return;
    }
    bp_queue_.push_back(std::move(job));
    if (bp_queue_.size() > bp_idle_ && bp_threads_.size() < max_blocking_) {
      try {
        bp_threads_.emplace_back([this] { blocking_main(); });
        return;
      } catch (const std::exception& e) {
        KIVO_ERROR(log_target::kRuntime, "Runtime {}: cannot start a blocking thread: {}", name_, e.what());
      }
    }
    // Woken after the lock is released, so the idle thread does not wake
    // only to wait for the lock.
    lk.unlock();
    bp_cv_.notify_one();
  }

  // ---- current-thread driving ----
  void drive(JoinStateBase& until) {
    std::unique_lock lk(drive_m_);
    ThreadCtx saved = tl_ctx;
    tl_ctx = ThreadCtx{this, Flavor::CurrentThread, true};
    while (!until.is_finished() && !io_.stopped()) {
      try {
        io_.run_one();
      } catch (...) {
      }
    }
    tl_ctx = saved;
    lk.unlock();
    if (deferred_finish_.exchange(false)) finish_shutdown();
  }

  // ---- shutdown ----
  void shutdown(bool wait) {
    if (shutdown_started_.exchange(true)) return;
    guard_.reset();
    io_.stop();
    std::deque<std::shared_ptr<BlockingJobBase>> queued;
    {
      std::lock_guard lk(bp_m_);
      bp_stop_ = true;
      queued.swap(bp_queue_);
    }
    bp_cv_.notify_all();
    for (auto& j : queued) j->cancel();
    queued.clear();

    const bool own_thread = tl_ctx.rt == this;
    if (own_thread && tl_ctx.flavor == Flavor::CurrentThread) {
      // Dropped from inside our own block_on: the driver finishes once its
      // current step has returned.
      deferred_finish_.store(true);
      return;
    }
    if (own_thread || !wait) {
      try {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([self = shared_from_this(), done]() mutable {
          set_current_thread_name("kivo-rt-shutdown");
          self->finish_shutdown();
          self.reset();
          done->store(true);
        });
        OrphanThreads::get().add(std::move(thread), std::move(done));
        return;
      } catch (const std::exception& e) {
        KIVO_ERROR(log_target::kRuntime, "Runtime {}: cannot start the shutdown thread: {}", name_, e.what());
        if (own_thread) return;  // leaking beats joining ourselves
      }
    }
    finish_shutdown();
  }

 private:
  struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  void worker_main(std::latch& started) {
    set_current_thread_name(name_);
    tl_ctx = ThreadCtx{this, Flavor::MultiThread, true};
    running_workers_.fetch_add(1);
    started.count_down();
    while (!io_.stopped()) {
      try {
        io_.run();
      } catch (...) {
        // Task steps catch everything; keep serving regardless.
      }
    }
    tl_ctx = ThreadCtx{};
    running_workers_.fetch_sub(1);
  }

  void helper_main(Helper& h) {
    // Shutdown at exit may give up waiting, detach this thread and free `h`:
    // the flag it reads is held here, not through `h`.
    const std::shared_ptr<std::atomic<bool>> done = h.done;
    set_current_thread_name(name_);
    tl_ctx = ThreadCtx{this, Flavor::MultiThread, true};
    bool retired = false;
    while (!retired && !io_.stopped()) {
      try {
        io_.run_one_for(kHelperPoll);
      } catch (...) {
      }
      int r = retire_.load();
      while (r > 0 && !(retired = retire_.compare_exchange_weak(r, r - 1))) {
      }
    }
    tl_ctx = ThreadCtx{};
    if (retired && hand_over_retired(h)) return;  // `h` and this runtime are no longer ours to touch
    done->store(true);
  }

  // A retired helper leaves the runtime's list for the orphan threads, which
  // join it once it has ended, also when this runtime is never shut down.
  // False once shutdown has taken the list: shutdown joins it then.
  bool hand_over_retired(Helper& h) {
    std::thread self;
    std::shared_ptr<std::atomic<bool>> done;
    {
      std::lock_guard lk(thr_m_);
      auto it = std::find_if(helpers_.begin(), helpers_.end(), [&](const Helper& e) { return &e == &h; });
      if (it == helpers_.end()) return false;
      self = std::move(it->thread);
      done = std::move(it->done);
      helpers_.erase(it);
    }
    OrphanThreads::get().add(std::move(self), done);
    done->store(true);
    return true;
  }

  void reap_helpers_locked(std::list<Helper>& out) {
    for (auto it = helpers_.begin(); it != helpers_.end();) {
      auto next = std::next(it);
      if (it->done->load()) out.splice(out.end(), helpers_, it);
      it = next;
    }
  }

  void blocking_main() {
    set_current_thread_name(name_);
    tl_ctx = ThreadCtx{this, Flavor::None, false};
    running_pool_.fetch_add(1);
    std::unique_lock lk(bp_m_);
    for (;;) {
      if (!bp_queue_.empty()) {
        auto job = std::move(bp_queue_.front());
        bp_queue_.pop_front();
        lk.unlock();
        job->run();
        job.reset();
        lk.lock();
        continue;
      }
      if (bp_stop_) break;
      ++bp_idle_;
      bp_cv_.wait(lk);
      --bp_idle_;
    }
    lk.unlock();
    tl_ctx = ThreadCtx{};
    running_pool_.fetch_sub(1);
  }

  // Destroys the frames of tasks nobody runs; with `all` also of those that
  // were running (only once no thread can run them any more).
  void destroy_tasks(bool all) {
    {
      std::lock_guard lk(reg_m_);
      closed_ = true;
    }
    for (;;) {
      std::vector<std::shared_ptr<TaskCoreBase>> tasks;
      {
        std::lock_guard lk(reg_m_);
        for (TaskCoreBase* t = reg_head_; t; t = t->reg_next) tasks.push_back(t->reg_self);
      }
      bool progress = false;
      for (auto& t : tasks) progress = t->try_destroy_at_shutdown() || progress;
      if (!all) return;
      if (!progress) {
        // Only tasks driven by block_on on other threads are left, running
        // right now: they end themselves at their next await.
        for (auto& t : tasks) t->request_cancel();
        return;
      }
    }
  }

  void finish_shutdown() {
    // Tasks that are not on a thread right now can go at once; this also ends
    // block_on calls of our workers that wait for one of our tasks.
    destroy_tasks(false);
    std::vector<std::thread> threads;
    std::list<Helper> helpers;
    {
      std::lock_guard lk(thr_m_);
      threads.swap(workers_);
      helpers.swap(helpers_);
    }
    {
      std::lock_guard lk(bp_m_);
      for (auto& t : bp_threads_) threads.push_back(std::move(t));
      bp_threads_.clear();
    }
    for (auto& t : threads) t.join();
    for (auto& h : helpers) h.thread.join();
    std::lock_guard lk(drive_m_);
    destroy_tasks(true);
  }

  asio::io_context io_;
  Deadlines deadlines_{io_};
  std::string name_;
  Flavor flavor_;
  std::size_t max_blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;

  std::mutex reg_m_;
  TaskCoreBase* reg_head_ = nullptr;
  bool closed_ = false;

  static constexpr auto kExitStopLimit = std::chrono::seconds(2);
  std::atomic<int> running_workers_{0};
  std::atomic<int> running_pool_{0};  // blocking-pool threads that have not left
  std::mutex thr_m_;
  std::vector<std::thread> workers_;
  std::list<Helper> helpers_;
  std::atomic<int> retire_{0};

  std::mutex bp_m_;
  std::condition_variable bp_cv_;
  std::deque<std::shared_ptr<BlockingJobBase>> bp_queue_;
  std::vector<std::thread> bp_threads_;
  std::size_t bp_idle_ = 0;
  bool bp_stop_ = false;

  std::mutex drive_m_;
  std::atomic<bool> shutdown_started_{false};
  std::atomic<bool> deferred_finish_{false};
};

// ---------------------------------------------------------------- timers

class TimerImpl {
 public:
  explicit TimerImpl(std::shared_ptr<RuntimeCore> rt) : rt(std::move(rt)) {}
  ~TimerImpl() { rt->deadlines().disarm(entry); }
  TimerImpl(const TimerImpl&) = delete;
  TimerImpl& operator=(const TimerImpl&) = delete;

  std::shared_ptr<RuntimeCore> rt;
  Deadlines::Entry entry;
};

void TimerImplDeleter::operator()(TimerImpl* t) const noexcept { delete t; }

// ---------------------------------------------------------------- tasks

}  // namespace detail

std::string quoted_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) out += fmt::format("\\u{{{:x}}}", u);
        else out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string JoinError::text() const {
  if (is_cancelled()) return fmt::format("task {} was cancelled", task_id);
  if (!has_message) return fmt::format("task {} panicked", task_id);
  return fmt::format("task {} panicked with message {}", task_id, quoted_escaped(message));
}

namespace detail {

std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown panic";
  } catch (...) {
    return "unknown panic";
  }
}

std::optional<std::string> panic_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    if (s) return std::string(s);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::uint64_t next_task_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

TaskCoreBase::TaskCoreBase(std::shared_ptr<RuntimeCore> rt) : rt_(rt), rt_raw_(rt.get()) {}
TaskCoreBase::~TaskCoreBase() = default;

void TaskCoreBase::bind_self() {
  waker_ = Waker(weak_from_this());
  std::lock_guard lk(m_);
  st_ = St::Scheduled;
}

void TaskCoreBase::set_local_driver(std::shared_ptr<WakeTarget> driver) { local_ = std::move(driver); }

void TaskCoreBase::post_self() {
  if (local_) {
    local_pending_.store(true, std::memory_order_release);
    local_->wake();
    return;
  }
  if (auto rt = rt_.lock()) rt->post_task(std::static_pointer_cast<TaskCoreBase>(shared_from_this()));
}

void TaskCoreBase::wake() {
  bool post = false;
  {
    std::lock_guard lk(m_);
    if (st_ == St::Suspended) {
      st_ = St::Scheduled;
      post = true;
    } else if (st_ == St::Running) {
      notified_ = true;
    }
  }
  if (post) post_self();
}

void TaskCoreBase::request_cancel() {
  cancel_.store(true, std::memory_order_release);
  wake();
}

void TaskCoreBase::park(Suspension* s) {
  bool post = false;
  {
    std::lock_guard lk(m_);
    susp_ = s;
    if (notified_) {
      notified_ = false;
      st_ = St::Scheduled;
      post = true;
    } else {
      st_ = St::Suspended;
    }
  }
  if (!post) return;
  struct Continuing {
    Continuing() { tl_continuing = true; }
    ~Continuing() { tl_continuing = false; }
  } continuing;
  post_self();
}

void TaskCoreBase::park_cancelled() {
  {
    std::lock_guard lk(m_);
    susp_ = nullptr;
    st_ = St::Scheduled;
  }
  post_self();
}

void TaskCoreBase::run_step() {
  Suspension* s = nullptr;
  bool first = false;
  {
    std::lock_guard lk(m_);
    if (st_ != St::Scheduled) return;
    st_ = St::Running;
    notified_ = false;
    s = std::exchange(susp_, nullptr);
    first = !started_;
    started_ = true;
  }
  try {
    if (cancel_requested()) {
      destroy_frame(JoinError::cancelled());
    } else if (first) {
      resume_root();
    } else if (s) {
      s->resume_after_wake();
    }
  } catch (...) {
    // Only a future's poll can throw here, with the coroutine suspended.
    destroy_frame(JoinError::panicked(panic_message(std::current_exception())));
  }
}

bool TaskCoreBase::try_destroy_at_shutdown() {
  {
    std::lock_guard lk(m_);
    if (st_ == St::Running || st_ == St::Done) return false;
    st_ = St::Done;
  }
  destroy_frame(JoinError::cancelled());
  return true;
}

void TaskCoreBase::mark_done() {
  {
    std::lock_guard lk(m_);
    st_ = St::Done;
    susp_ = nullptr;
  }
  std::shared_ptr<TaskCoreBase> self;
  if (auto rt = rt_.lock()) self = rt->unregister_task(*this);
  if (local_) local_->wake();  // its driver stops waiting
}

}  // namespace detail

void Context::arm_timer(detail::TimerSlot& slot, Instant deadline) {
  if (!runtime_) {
    if (earliest_ && deadline < *earliest_) *earliest_ = deadline;
    return;
  }
  if (!slot.impl || slot.impl->rt.get() != runtime_) {
    slot.impl.reset(new detail::TimerImpl(runtime_->shared_from_this()));
    slot.armed.reset();
  }
  if (slot.armed == deadline) return;
  slot.armed = deadline;
  slot.impl->rt->deadlines().arm(slot.impl->entry, deadline, waker_);
}

namespace detail {

// ---------------------------------------------------------------- entry points

std::shared_ptr<RuntimeCore> current_runtime() noexcept {
  return tl_ctx.rt ? tl_ctx.rt->weak_from_this().lock() : nullptr;
}

void submit_task(RuntimeCore& rt, std::shared_ptr<TaskCoreBase> task) {
  task->bind_self();
  if (!rt.register_task(task)) {
    task->try_destroy_at_shutdown();
    return;
  }
  rt.post_task(std::move(task));
}

Flavor runtime_flavor(const RuntimeCore& rt) noexcept { return rt.flavor(); }
const std::string& runtime_name(const RuntimeCore& rt) noexcept { return rt.name(); }
void drive_current_thread(RuntimeCore& rt, JoinStateBase& until) { rt.drive(until); }

void drive_local(RuntimeCore& rt, const std::shared_ptr<TaskCoreBase>& task, const JoinStateBase& done) {
  auto parker = std::make_shared<Parker>();  // own one: drives may nest on a thread
  task->set_local_driver(parker);
  task->bind_self();
  const ThreadCtx saved = tl_ctx;
  tl_ctx = ThreadCtx{&rt, Flavor::MultiThread, false};
  if (rt.register_task(task)) {
    task->post_self();
    while (!done.is_finished()) {
      if (task->take_local_pending()) {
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
void submit_blocking(RuntimeCore& rt, std::shared_ptr<BlockingJobBase> job) { rt.submit_blocking(std::move(job)); }

BlockingSection::BlockingSection() {
  const ThreadCtx& c = tl_ctx;
  if (c.rt && c.worker && c.flavor == Flavor::MultiThread) {
    rt_ = c.rt->weak_from_this().lock();
    if (rt_ && !rt_->add_helper()) rt_.reset();
  }
}

BlockingSection::~BlockingSection() {
  if (rt_) rt_->retire_helper();
}

std::shared_ptr<WakeTarget> thread_parker() {
  thread_local std::shared_ptr<Parker> parker = std::make_shared<Parker>();
  return parker;
}

void park_until(WakeTarget& parker, Instant deadline) { static_cast<Parker&>(parker).park_until(deadline); }

}  // namespace detail

// ---------------------------------------------------------------- public API

Flavor current_flavor() noexcept { return detail::tl_ctx.flavor; }

void spin_before_park(std::chrono::nanoseconds budget) noexcept {
  detail::tl_spin_budget = std::max(detail::tl_spin_budget, budget);
}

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
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  std::shared_ptr<detail::RuntimeCore> core;
  try {
    core = std::make_shared<detail::RuntimeCore>(std::move(options.thread_name), Flavor::MultiThread,
                                                 options.max_blocking_threads);
    core->start_workers(n);
  } catch (const std::exception& e) {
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
  if (this != &o) {
    shutdown(true);
    handle_ = std::move(o.handle_);
  }
  return *this;
}

namespace {

// The runtimes kept until the process exits; the exit handler stops their
// workers.
class KeptRuntimes {
 public:
  static KeptRuntimes& get() {
    static auto* kept = new KeptRuntimes();  // never destroyed: the exit handler uses it
    return *kept;
  }

  void add(const Runtime* runtime, std::shared_ptr<detail::RuntimeCore> core) {
    std::lock_guard lk(m_);
    runtimes_.push_back(runtime);
    cores_.push_back(std::move(core));
    if (!exit_handler_) {
      io::make_error_categories();
      exit_handler_ = std::atexit([] { get().stop_all(); }) == 0;
    }
  }

 private:
  void stop_all() {
    std::vector<std::shared_ptr<detail::RuntimeCore>> cores;
    {
      std::lock_guard lk(m_);
      cores = cores_;
    }
    for (auto& c : cores) c->stop_workers_at_exit();
  }

  std::mutex m_;
  std::vector<const Runtime*> runtimes_;  // kept, never destroyed
  std::vector<std::shared_ptr<detail::RuntimeCore>> cores_;
  bool exit_handler_ = false;
};

}  // namespace

Runtime& keep_until_exit(Runtime runtime) {
  auto* kept = new Runtime(std::move(runtime));
  kept->stop_workers_at_exit();
  return *kept;
}

void Runtime::stop_workers_at_exit() const {
  if (handle_.core_) KeptRuntimes::get().add(this, handle_.core_);
}

Runtime::~Runtime() { shutdown(true); }

void Runtime::shutdown_background() && { shutdown(false); }

void Runtime::shutdown(bool wait) noexcept {
  if (!handle_.core_) return;
  try {
    handle_.core_->shutdown(wait);
  } catch (...) {
  }
  handle_.core_.reset();
}

}  // namespace kivo::rt

namespace kivo::rt::io {

void make_error_categories() {
  // asio keeps categories of its own (its system category among them, used by
  // every cancelled timer and socket operation).
  (void)std::system_category();
  (void)std::generic_category();
  (void)asio::error::get_system_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
  (void)asio::error::get_misc_category();
}

std::shared_ptr<asio::io_context> current_context() noexcept {
  auto core = detail::current_runtime();
  if (!core) return nullptr;
  return std::shared_ptr<asio::io_context>(core, &core->io());
}

void wake_after_io(const Waker& w) {
  struct Flag {
    Flag() { detail::tl_waking_after_io = true; }
    ~Flag() { detail::tl_waking_after_io = false; }
  } flag;
  w.wake();
}

}  // namespace kivo::rt::io
