// The asio side of a runtime: the io_context of the calling thread's runtime
// and the wake of a task from an I/O completion handler.
#include "kivo_rt/io.hpp"

#include <memory>

#include "runtime_core.hpp"
#include "thread_context.hpp"

namespace kivo::rt::io {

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
