// CallbackSlot: holds a user callback that a session's callback worker invokes,
// and lets it be withdrawn. Once disable() has returned the callback is never
// entered again, and it is not running, unless disable() was called from inside
// it (then it finishes on its own). The callback object is released after its
// last invocation has returned.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kivo::zenoh::detail {

template <class... Args>
class CallbackSlot {
 public:
  using Fn = std::function<void(const Args&...)>;

  explicit CallbackSlot(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}

  void invoke(const Args&... args) {
    std::shared_ptr<Fn> fn;
    {
      std::lock_guard lk(m_);
      if (!fn_) return;
      fn = fn_;
      running_ = true;
      runner_ = std::this_thread::get_id();
    }
    if (*fn) (*fn)(args...);
    fn.reset();  // when disabled meanwhile, the callback object goes here, still counted as running
    {
      std::lock_guard lk(m_);
      running_ = false;
    }
    cv_.notify_all();
  }

  void disable() {
    std::shared_ptr<Fn> doomed;
    {
      std::unique_lock lk(m_);
      doomed = std::move(fn_);
      if (running_ && runner_ != std::this_thread::get_id()) cv_.wait(lk, [&] { return !running_; });
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<Fn> fn_;
  bool running_ = false;
  std::thread::id runner_;
};

}  // namespace kivo::zenoh::detail
