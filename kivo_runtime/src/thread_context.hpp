// Which runtime the calling thread serves, and the scheduler's flags of the
// calling thread.
#pragma once

#include <chrono>

#include "kivo_rt/flavor.hpp"

namespace kivo::rt::detail {

struct ThreadCtx {
  RuntimeCore* rt = nullptr;
  Flavor flavor = Flavor::None;
  bool worker = false;  // runs the runtime's tasks (worker, helper or driver)
};

// The library's own (hidden): every access takes the thread's block as
// directly as a file's own thread-local would.
[[gnu::visibility("hidden")]] extern constinit thread_local ThreadCtx tl_ctx;
// Set while an I/O completion handler wakes its task (io::wake_after_io).
[[gnu::visibility("hidden")]] extern constinit thread_local bool tl_waking_after_io;
// Set while a task that was woken during its own step (a yield, or a wake
// from elsewhere meanwhile) queues its next step, from the thread that ran it.
[[gnu::visibility("hidden")]] extern constinit thread_local bool tl_continuing;
// How long the thread may spin before it parks, asked for by the last step it
// ran (spin_before_park); only drive_local reads it.
[[gnu::visibility("hidden")]] extern constinit thread_local std::chrono::nanoseconds tl_spin_budget;

}  // namespace kivo::rt::detail
