// The per-thread slot of the open wake batch (see WakeBatch).
#include "kivo_rt/detail/wake.hpp"

namespace kivo::rt::detail {

Wakeups*& current_wake_batch() noexcept {
  static constinit thread_local Wakeups* batch = nullptr;
  return batch;
}

}  // namespace kivo::rt::detail
