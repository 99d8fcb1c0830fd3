// Blocking a plain thread on a future: wait_blocking and what it needs of
// the runtime (the calling thread's kind of runtime, its parking spot, and
// the section that keeps a multi-thread runtime's worker count while one of
// its workers blocks). The channels' blocking calls are made of it; the
// runtime's own entry points (Handle::block_on) are in runtime.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kivo_core/result.hpp"
#include "kivo_rt/flavor.hpp"
#include "kivo_rt/task.hpp"

namespace kivo::rt {

// Which kind of runtime the calling thread is a worker (or driver) of.
Flavor current_flavor() noexcept;

struct BlockOnError {
  enum class Kind { CurrentThreadRuntime, Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  std::string message;

  static BlockOnError current_thread_runtime() {
    return {Kind::CurrentThreadRuntime, "blocking call inside a current-thread runtime"};
  }
  static BlockOnError from(const JoinError& e) {
    return {e.is_cancelled() ? Kind::Cancelled : Kind::Panicked, e.message};
  }
};

namespace detail {

// While alive, a multi-thread worker that is about to block hands its
// scheduling duties to an extra thread, so that the runtime keeps its
// worker count (this is what lets a 1-worker runtime block on itself).
class BlockingSection {
 public:
  BlockingSection();
  ~BlockingSection();
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;

 private:
  std::shared_ptr<RuntimeCore> rt_;
};

// A thread's parking spot for blocking waits.
std::shared_ptr<WakeTarget> thread_parker();
void park_until(WakeTarget& parker, Instant deadline);

}  // namespace detail

// Polls `f` to completion on the calling thread, which blocks meanwhile.
// Refused on a thread that drives a current-thread runtime; on a worker of a
// multi-thread runtime the worker's duties move to an extra thread meanwhile.
template <Pollable F>
Result<OutputOf<F>, BlockOnError> wait_blocking(F&& f) {
  if (current_flavor() == Flavor::CurrentThread) return kivo::err(BlockOnError::current_thread_runtime());
  auto parker = detail::thread_parker();
  std::optional<detail::BlockingSection> section;  // only once we really wait
  for (;;) {
    Instant earliest = Instant::max();
    Context cx(Waker(parker), nullptr, &earliest);
    auto out = f.poll(cx);
    if (out) return std::move(*out);
    if (!section) section.emplace();
    detail::park_until(*parker, earliest);
  }
}

}  // namespace kivo::rt
