// Work on a kept runtime's thread while the process exits, for the tests of
// process-wide objects that such work still uses once the static objects
// are being destroyed.
#pragma once

#include <cstdlib>
#include <utility>

#include "kivo_rt/runtime.hpp"

namespace kivo_testing {

// In a death test's child: keeps a one-worker runtime ("kivo-kept") until
// the process exits and registers an exit handler that runs `check` on its
// blocking pool and exits with check's code unless that is 0 (4: not set
// up, 5: the job did not run). Registered after the runtime's own exit
// handler and before whatever the child makes next, the handler runs after
// the static objects made later are destroyed and before the runtime's
// workers stop.
inline void check_on_a_kept_worker_at_exit(int (*check)()) {
  static kivo::rt::Runtime* kept = nullptr;
  static int (*registered)() = nullptr;
  auto built = kivo::rt::Runtime::multi_thread({.thread_name = "kivo-kept", .worker_threads = 1});
  if (!built.ok()) std::_Exit(4);
  kept = &kivo::rt::keep_until_exit(std::move(built).value());
  registered = check;
  const auto on_a_worker = [] {
    auto job = kept->spawn_blocking([] { return registered(); });
    auto waited = kivo::rt::wait_blocking(job);
    if (!waited.ok() || !waited.value().ok()) std::_Exit(5);
    if (const int code = waited.value().value(); code != 0) std::_Exit(code);
  };
  if (std::atexit(on_a_worker) != 0) std::_Exit(4);
}

}  // namespace kivo_testing
