/*
 * Owns one spawned task together with its runtime handle, its cancellation token and the device it
 * works for, and ends that task within a bounded time. Shutdown goes from polite to forceful: it
 * cancels the token, waits up to kShutdownLimit for the task to return, and aborts it if it has
 * not. How the task ended goes to the log and is not returned to the caller.
 */
#include "kivo_sdk/tasks/background_task.hpp"

#include <utility>

#include "kivo_rt/log.hpp"
#include "kivo_rt/time.hpp"

namespace kivo_sdk::tasks {

namespace {

std::string join_error_text(const kivo::rt::JoinError& e) {
  if (e.is_cancelled()) return "task was cancelled";
  return "task panicked: " + e.message;
}

}  // namespace

BackgroundTask::BackgroundTask(kivo::rt::Handle runtime, std::string label, kivo::rt::CancellationToken cancel,
                               kivo::rt::JoinHandle<void> join, std::shared_ptr<const kivo_client::ClientDevice> owner)
    : runtime_(std::move(runtime)),
      label_(std::move(label)),
      cancel_(std::move(cancel)),
      join_(std::move(join)),
      owner_(std::move(owner)) {}

// A finished task or a null owner gives false, so this object may still exist while the answer is
// already no.
bool BackgroundTask::is_running_for(const kivo_client::ClientDevice& device) const noexcept {
  return !join_.is_finished() && owner_ && owner_->ptr_eq(device);
}

void BackgroundTask::shutdown(BackgroundTask task) {
  task.cancel_.cancel();
  if (kivo::rt::current_flavor() == kivo::rt::Flavor::CurrentThread) {
    // Blocking here would stall the runtime this thread drives.
    KIVO_DEBUG(kBackgroundTaskTarget, "[{}] current_thread caller: cancel sent without waiting", task.label_);
    // With no wait here, the abort follows the cancel at once, so the task may get no chance to
    // wind down by itself.
    task.join_.abort();
    return;
  }
  // Outside a runtime this parks the thread; on a multi-thread worker the
  // worker's duties move to another thread while it waits.
  auto waited = kivo::rt::wait_blocking(kivo::rt::timeout(kShutdownLimit, task.join_));
  // Three results are nested: the blocking wait, then the time limit, then the task's own end.
  // Just the innermost one shows that the task has stopped, so the two outer failures abort it.
  if (!waited.ok()) {
    task.join_.abort();
    return;
  }
  auto joined = std::move(waited).value();
  if (!joined.ok()) {
    KIVO_WARN(kBackgroundTaskTarget, "[{}] background task still running after {}, giving up", task.label_,
              fmt::format("{}s", kShutdownLimit.count()));
    task.join_.abort();
    return;
  }
  const auto& ended = joined.value();
  if (!ended.ok()) {
    KIVO_WARN(kBackgroundTaskTarget, "[{}] background task ended abnormally: {}", task.label_,
              join_error_text(ended.error()));
    return;
  }
  KIVO_DEBUG(kBackgroundTaskTarget, "[{}] background task exited", task.label_);
}

}  // namespace kivo_sdk::tasks
