/*
 * Checks the six zone sizes of every TactileZones message and keeps the good frames in a history
 * per serial number, where the point cloud handler looks them up by time. A good frame is also
 * passed on unchanged. One with other sizes is dropped and empties that glove's history.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_zones_cache.hpp"

#include <fmt/ranges.h>

#include <memory>
#include <utility>

#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/devices/kivo_glove/model/tactile_len.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tactile_zones_cache {

namespace schemas = kivo_core::schemas;
using kivo_client::stream::SharedBytes;

namespace {

constexpr std::uint16_t kZonesSchema = 0x102;

std::string listed(const std::array<std::size_t, 6>& sizes) { return fmt::format("[{}]", fmt::join(sizes, ", ")); }

}  // namespace

// The sizes are compared as a whole, so a frame with the right total but a different split between
// zones is refused too.
std::optional<schemas::TactileZones> on_zones(std::string_view sn, const schemas::TactileZones& z) {
  const std::array<std::size_t, 6> sizes{z.palm.size(),   z.thumb.size(), z.index.size(),
                                         z.middle.size(), z.ring.size(),  z.pinky.size()};
  if (sizes == kZoneSizes) {
    model::record_tactile_len_class(sn, model::kTactileLenOk);
    tactile_zones_history().push(sn, std::make_shared<const schemas::TactileZones>(z));
    return z;
  }
  // The legacy layout is refused like any other mismatch; only the recorded class and the log text
  // differ. The error is logged only when recording the class returns true.
  if (sizes == kLegacyZoneSizes) {
    if (model::record_tactile_len_class(sn, model::kTactileLenLegacy)) {
      KIVO_ERROR(kTarget,
                 "tactile_len_mismatch: legacy 768 TactileZones {}, expected {} (24x31). sn={} topic=tactile_zones "
                 "schema_id={:#06x}",
                 listed(sizes), listed(kZoneSizes), sn, kZonesSchema);
    }
  } else if (model::record_tactile_len_class(sn, model::kTactileLenOther)) {
    KIVO_ERROR(kTarget,
               "tactile_len_mismatch: corrupt/unsupported TactileZones {}, expected {} (24x31). sn={} "
               "topic=tactile_zones \u2014 rejecting",
               listed(sizes), listed(kZoneSizes), sn);
  }
  // Both mismatch branches end here. Without the clear, later skeletons could still be paired with
  // zones from before the bad frame.
  tactile_zones_history().clear(sn);
  return std::nullopt;
}

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues /*values*/,
                                                                   const kivo::rt::Handle& runtime) {
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kOutputCapacity);
  runtime.spawn(run(std::move(input), std::move(tx), store ? store->device_sn() : std::string()));
  return std::move(rx);
}

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         std::string sn) {
  // This function is no coroutine: it returns the loop's task, and its parameter sn is gone by the
  // time that task runs on. The callback therefore captures its own copy.
  return run_glove_loop<schemas::TactileZones>(std::move(input), std::move(output), sn, kTexts,
                                               [sn](const schemas::TactileZones& z) { return on_zones(sn, z); });
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tactile_zones_cache
