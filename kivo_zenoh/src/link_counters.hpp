// What a session's links dropped, counted by its transport.
#pragma once

#include <atomic>
#include <cstdint>

namespace kivo::zenoh::detail {

// A session's link counters, written by its transport from any thread.
struct LinkCounters {
  std::atomic<std::uint64_t> dropped_samples{0};
  std::atomic<std::uint64_t> dropped_bytes{0};
};

}  // namespace kivo::zenoh::detail
