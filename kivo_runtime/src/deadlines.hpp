// The deadlines of a runtime's sleeping futures.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "kivo_rt/detail/wake.hpp"

namespace kivo::rt::detail {

// The deadlines of a runtime's sleeping futures in one ordered set, served
// by one asio timer set for the earliest. A future that stops waiting before
// its deadline (a time limit whose work finished first, the usual case) just
// leaves the set: cancelling an asio timer would post the cancelled wait and
// wake a worker only to drop it.
class Deadlines {
 public:
  struct Entry {
    Waker waker;
    bool queued = false;
    std::multimap<Instant, Entry*>::iterator pos;
  };

  explicit Deadlines(asio::io_context& io) : timer_(io) {}

  // `e` wakes `waker` at `at` (its earlier deadline, if any, is dropped).
  void arm(Entry& e, Instant at, const Waker& waker);
  void disarm(Entry& e);

 private:
  void set_locked(Instant at);
  void fire(std::uint64_t gen);

  std::mutex m_;
  std::multimap<Instant, Entry*> queue_;
  asio::steady_timer timer_;        // used under m_ only
  Instant armed_ = Instant::max();  // what timer_ waits for
  std::uint64_t gen_ = 0;           // which of timer_'s waits is the current one
};

}  // namespace kivo::rt::detail
