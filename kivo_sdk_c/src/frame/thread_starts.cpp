#include "frame/thread_starts.hpp"

namespace kivo_sdk_c {

ThreadStarts& ThreadStartsSlot::get() noexcept {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* real = new ThreadStarts();
  auto* starts = current_.load();
  return starts ? *starts : *real;
}

}  // namespace kivo_sdk_c
