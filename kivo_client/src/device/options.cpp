/*
 * Derives a new set of connect options with a checked auto time sync interval and leaves the
 * options it was called on unchanged.
 */
#include "kivo_client/device/options.hpp"

#include "kivo_client/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "log_text.hpp"

namespace kivo_client::device {
namespace {}

kivo::Result<ConnectOptions, ClientError> ConnectOptions::with_auto_time_sync_interval(
    std::optional<std::chrono::nanoseconds> interval) const {
  using namespace std::chrono_literals;
  if (interval) {
    if (*interval == 0ns) {
      return kivo::err(ClientError::InvalidConfig{"auto_time_sync_interval cannot be zero; use None to disable"});
    }
    // Negative values end here too, since they are below 100ms. Exactly 100ms passes, and exactly
    // 1h passes without the warning below.
    if (*interval < 100ms) return kivo::err(ClientError::InvalidConfig{"auto_time_sync_interval must be >= 100ms"});
    if (*interval > std::chrono::nanoseconds(1h)) {
      KIVO_WARN(log_target::kDevice,
                "auto_time_sync_interval = {}, > 1h. Device clock may drift noticeably between syncs.",
                format_duration(*interval));
    }
  }
  ConnectOptions out = *this;
  out.auto_time_sync_interval = interval;
  return out;
}

}  // namespace kivo_client::device
