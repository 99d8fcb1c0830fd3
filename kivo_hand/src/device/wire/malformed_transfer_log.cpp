/*
 * Limits repeated log output: admit returns true for the first kFullLines transfers, then counts
 * the rest until flush reports them in one line.
 */
#include "kivo_hand/device/wire/malformed_transfer_log.hpp"

#include "kivo_hand/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_hand {

bool MalformedTransferLog::admit(Clock::time_point now) {
  if (full_lines_ < kFullLines) {
    ++full_lines_;
    return true;
  }
  // The interval runs from the first counted transfer, so quiet time before it isn't reported.
  if (counted_ == 0) counting_since_ = now;
  ++counted_;
  flush(now);
  return false;
}

void MalformedTransferLog::flush(Clock::time_point now, bool force) {
  if (counted_ == 0 || (!force && now - counting_since_ < kInterval)) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - counting_since_).count();
  KIVO_ERROR(log_target::kDeviceCore, "RX malformed transfers repeated: {} more in {} s (dumps left out)", counted_,
             seconds);
  counted_ = 0;
}

}  // namespace kivo_hand
