#include "frame/thread_starts.hpp"

namespace kivo_sdk_c {

ThreadStarts& ThreadStartsSlot::get() noexcept {
  static ThreadStarts real;
  auto* starts = current_.load();
  return starts ? *starts : real;
}

}  // namespace kivo_sdk_c
