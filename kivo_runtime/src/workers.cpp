// The runtime's workers: the named threads that run its tasks, the helper
// workers that stand in while a worker is inside a blocking section, and
// the driving of a current-thread runtime from block_on.
#include <algorithm>
#include <exception>
#include <iterator>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "orphan_threads.hpp"
#include "runtime_core.hpp"

namespace kivo::rt::detail {
namespace {

constexpr auto kHelperPoll = std::chrono::milliseconds(20);

}  // namespace

void RuntimeCore::start_workers(std::size_t n) {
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

void RuntimeCore::worker_main(std::latch& started) {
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

bool RuntimeCore::add_helper() {
  std::list<Helper> finished;
  bool ok = false;
  {
    std::lock_guard lk(thr_m_);
    reap_helpers_locked(finished);
    if (!shutdown_started_.load() && !helpers_taken_) {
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

void RuntimeCore::helper_main(Helper& h) {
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

bool RuntimeCore::hand_over_retired(Helper& h) {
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

void RuntimeCore::reap_helpers_locked(std::list<Helper>& out) {
  for (auto it = helpers_.begin(); it != helpers_.end();) {
    auto next = std::next(it);
    if (it->done->load()) out.splice(out.end(), helpers_, it);
    it = next;
  }
}

void RuntimeCore::drive(JoinStateBase& until) {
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

}  // namespace kivo::rt::detail
