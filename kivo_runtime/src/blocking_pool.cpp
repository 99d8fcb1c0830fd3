// The blocking pool: threads started on demand, up to the runtime's limit,
// that run spawn_blocking jobs one after another.
#include <exception>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "runtime_core.hpp"

namespace kivo::rt::detail {

void RuntimeCore::submit_blocking(std::shared_ptr<BlockingJobBase> job) {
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

void RuntimeCore::blocking_main() {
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

void submit_blocking(RuntimeCore& rt, std::shared_ptr<BlockingJobBase> job) { rt.submit_blocking(std::move(job)); }

}  // namespace kivo::rt::detail
