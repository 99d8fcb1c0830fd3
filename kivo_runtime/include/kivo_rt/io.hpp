// Opt-in access to the asio I/O behind a runtime, for sockets and serial
// ports. Link `kivo_runtime_io` (it compiles asio with the runtime's settings).
//
//   auto ctx = io::current_context();          // on a runtime thread
//   asio::ip::udp::socket sock(*ctx);          // served by the runtime's workers
//
//   io::Completion<io::Outcome> done;          // kept by the object that reads
//   sock.async_wait(asio::socket_base::wait_read, done.handler());
//   ...
//   if (auto o = done.take(cx)) { ... }        // inside a future's poll()
//
// A Completion is where an asio operation's outcome waits for the task that
// started it. The operation keeps running when the future that polled the
// slot is dropped; its outcome stays in the slot for the next poll, so a
// receive that loses a select() loses nothing that was already read.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/io_context.hpp>

#include "kivo_rt/error_categories.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo::rt::io {

// The asio context served by the calling thread's runtime (on a worker, a
// blocking-pool thread, or inside block_on); null outside any runtime. The
// pointer shares ownership of the runtime's core: objects made on the context
// may live until they are dropped, but they are only served while the runtime
// runs.
std::shared_ptr<asio::io_context> current_context() noexcept;

// Wakes the task behind `w` from an I/O completion handler. On a worker of
// the task's runtime the task runs next on this same thread, after the
// handler returns, rather than waking another worker: the data the operation
// made ready is handled where it arrived, without a thread switch.
void wake_after_io(const Waker& w);

// Outcome of an asio operation with the usual (error_code[, size_t])
// completion signature.
struct Outcome {
  std::error_code ec;
  std::size_t bytes = 0;
};

template <class T = Outcome>
class Completion {
  struct State {
    std::mutex m;
    std::optional<T> value;
    Waker waker;
    bool busy = false;
  };

 public:
  Completion() : s_(std::make_shared<State>()) {}

  // True from handler() until the outcome has been taken.
  bool busy() const {
    std::lock_guard lk(s_->m);
    return s_->busy;
  }

  // The completion handler of one operation: stores T{args...} and wakes
  // whoever polled last (wake_after_io). One operation at a time per slot.
  auto handler() {
    {
      std::lock_guard lk(s_->m);
      s_->busy = true;
    }
    return [s = s_](auto&&... args) {
      Waker w;
      {
        std::lock_guard lk(s->m);
        s->value.emplace(T{std::forward<decltype(args)>(args)...});
        w = std::move(s->waker);
      }
      wake_after_io(w);
    };
  }

  // The outcome once the operation has completed (the slot is then free);
  // otherwise remembers cx's waker and returns nothing.
  std::optional<T> take(Context& cx) {
    std::lock_guard lk(s_->m);
    if (s_->value) {
      std::optional<T> out = std::move(s_->value);
      s_->value.reset();
      s_->busy = false;
      return out;
    }
    s_->waker = cx.waker();
    return std::nullopt;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kivo::rt::io
