// emf_poses at full rate for the collection, and the rate set back after it.
#include <fmt/format.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/executors/calibrate/calibrate_executor.hpp"
#include "kivo_sdk/executors/calibrate/collector.hpp"

namespace kivo_sdk::executors::calibrate {

// Safe to repeat: the first call clears forced_ and drops the source, so a second one finds
// nothing to do.
void EmfRateGuard::release() {
  if (forced_ && source_) {
    // Cleared before the attempt, so a failed restore is logged once and not tried again.
    forced_ = false;
    if (auto r = source_->set_rate(restore_); !r) {
      KIVO_ERROR(kEntryLogTarget, "[calibrate] failed to restore emf_poses rate to {} Hz: {}", restore_, r.error());
    }
  }
  // Dropped only now because the restore above goes through this source.
  source_.reset();
}

kivo::Result<EmfRateGuard, SdkError> force_emf_full_rate(const hub::SubscriptionHub& hub, std::string_view sn,
                                                         std::unique_ptr<EmfFrameSource> source) {
  // Has to be read before set_rate(0) overrides it; a failed lookup returns here with the rate
  // untouched.
  const std::optional<std::uint16_t> previous = KIVO_TRY(hub.stream_rate(sn, "emf_raw_data"));
  auto forced = source->set_rate(0);
  if (forced) {
    // With no earlier rate the restore target is 0, the same value that requests full rate.
    const std::uint16_t restore = previous.value_or(0);
    KIVO_INFO(kEntryLogTarget, "[calibrate] forced emf_poses to full rate for collection; restore target is {} Hz",
              restore);
    return EmfRateGuard(std::move(source), true, restore);
  }
  const SdkError& e = forced.error();
  // Missing rate control is tolerated only when no rate was set; otherwise collection could run at
  // a reduced rate.
  if (e.get_if<SdkError::UnsupportedOperation>() && !previous) {
    KIVO_INFO(kEntryLogTarget,
              "[calibrate] emf_poses rate control is unavailable; collecting at the device default: {}", e);
    return EmfRateGuard(std::move(source), false, 0);
  }
  const std::string shown = previous ? fmt::format("{} Hz", *previous) : std::string("device default");
  return kivo::err(calibrate_error(
      0x4109, fmt::format("failed to force 'emf_poses' to full rate before collection (previous '{}' rate: {}): {}",
                          "emf_raw_data", shown, e)));
}

}  // namespace kivo_sdk::executors::calibrate
