// How the library starts a thread of its own (a subscription's pump, a
// recording monitor, a calibration session's worker): the real starts make a
// std::thread; a test gives starts of its own, to refuse one as a system out
// of threads does.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace kivo_sdk_c {

class ThreadStarts {
 public:
  virtual ~ThreadStarts() = default;
  // Runs `main` on a thread of its own; throws std::system_error when no
  // thread can start.
  virtual std::thread start(std::function<void()> main) { return std::thread(std::move(main)); }
};

// The starts of one kind of thread that a C function reaches without an
// argument to carry them: the real ones, or those a test put in with a Use
// for the Use's lifetime.
class ThreadStartsSlot {
 public:
  ThreadStarts& get() noexcept;

  class Use {
   public:
    Use(ThreadStartsSlot& slot, ThreadStarts& starts) noexcept
        : slot_(slot), before_(slot.current_.exchange(&starts)) {}
    ~Use() { slot_.current_.store(before_); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    ThreadStartsSlot& slot_;
    ThreadStarts* before_;
  };

 private:
  std::atomic<ThreadStarts*> current_{nullptr};
};

}  // namespace kivo_sdk_c
