#include "kivo_sdk/manager/connect_target.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kivo_sdk::manager {

kivo::Result<kivo_client::device::ConnectOptions, kivo_client::ClientError> client_options(
    const ConnectOptions& options) {
  kivo_client::device::ConnectOptions out;
  out.request_timeout = std::uint64_t{options.request_timeout_ms} * (std::uint64_t{options.request_retries} + 1);
  out.max_retries = options.request_retries;
  out.heartbeat_interval_ms = options.heartbeat_interval_ms;
  out.session_timeout_count = options.heartbeat_miss_limit;
  std::optional<std::chrono::nanoseconds> interval;
  if (options.auto_time_sync_interval) {
    // Held in nanoseconds: a longer interval (about 292 years and up) is the
    // longest one that fits, not a wrapped negative value.
    constexpr std::uint64_t kLongestMs = std::chrono::nanoseconds::max().count() / 1'000'000;
    interval = std::chrono::milliseconds(std::min(*options.auto_time_sync_interval, kLongestMs));
  }
  return out.with_auto_time_sync_interval(interval);
}

}  // namespace kivo_sdk::manager
