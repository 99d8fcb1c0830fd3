// Tasks: their steps, wakes and cancellation, and the texts of a task that
// panicked or was cancelled.
#include <atomic>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "runtime_core.hpp"
#include "thread_context.hpp"

namespace kivo::rt {

std::string quoted_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char c : s) {
    // As a signed char, a UTF-8 byte such as 0xC3 would be negative, fall below 0x20 and be
    // escaped. Unsigned, it passes through unchanged.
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
    // Building a std::string from a null pointer is undefined, so a thrown null gets the fallback
    // text.
    return s ? s : "unknown panic";
  } catch (...) {
    return "unknown panic";
  }
}

// Unlike panic_text it returns nothing when there is no text, so that the caller can tell a
// missing message from a real one.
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

// Needs a shared_ptr that already owns the task, since weak_from_this is empty inside the
// constructor. From here on a wake is ignored until the first step runs.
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
  // The runtime is held weakly: once it is gone, the step is simply dropped.
  if (auto rt = rt_.lock()) rt->post_task(std::static_pointer_cast<TaskCoreBase>(shared_from_this()));
}

// Only the change from Suspended to Scheduled posts, so several wakes queue one step. A wake
// during a step is noted for park to pick up, and in the other states it does nothing.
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
  // Stored before the wake, so that the step it queues sees the request.
  cancel_.store(true, std::memory_order_release);
  wake();
}

void TaskCoreBase::park(Suspension* s) {
  bool post = false;
  {
    std::lock_guard lk(m_);
    susp_ = s;
    // A wake that came while the step was running found nothing to resume. Suspending now would
    // lose it, so the task is queued again at once.
    if (notified_) {
      notified_ = false;
      st_ = St::Scheduled;
      post = true;
    } else {
      st_ = St::Suspended;
    }
  }
  if (!post) return;
  // Resets the flag also when post_self throws. While it is set, post_task can keep the next step
  // on this worker's own queue.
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
    // A step may still be queued when shutdown has destroyed the frame and set Done, and it must
    // not touch that frame.
    if (st_ != St::Scheduled) return;
    st_ = St::Running;
    notified_ = false;
    s = std::exchange(susp_, nullptr);
    first = !started_;
    started_ = true;
  }
  try {
    // Checked before the first resume too: a task cancelled before it started never runs its body.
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
    // Set under the lock before the frame goes, so that a queued step or a late wake finds Done
    // and leaves it alone.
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
  // Takes over the registry's reference, which may be the last one, and so keeps this task alive
  // until the function returns.
  std::shared_ptr<TaskCoreBase> self;
  if (auto rt = rt_.lock()) self = rt->unregister_task(*this);
  if (local_) local_->wake();  // its driver stops waiting
}

}  // namespace detail
}  // namespace kivo::rt
