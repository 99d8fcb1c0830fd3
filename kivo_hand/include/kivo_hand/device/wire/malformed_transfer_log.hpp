// Keeps the error lines of malformed received transfers from flooding the
// log: the first ones are written whole, with their dumps; after them each
// further one is only counted, and one summary line per interval gives the
// count. Used by one receive thread; not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>

namespace kivo_hand {

class MalformedTransferLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kFullLines = 16;
  static constexpr std::chrono::seconds kInterval{10};

  // True when this malformed transfer gets its full line; false when it is
  // only counted (the summary may be written then).
  bool admit(Clock::time_point now = Clock::now());
  // Writes the summary line once an interval has passed since the first
  // transfer counted; `force` writes it now (at the end of the link).
  void flush(Clock::time_point now = Clock::now(), bool force = false);

  std::size_t counted() const noexcept { return counted_; }

 private:
  std::size_t full_lines_ = 0;
  std::size_t counted_ = 0;
  Clock::time_point counting_since_{};
};

}  // namespace kivo_hand
