/*
 * Logs each joint's kp and kd as the device reports them, in a single line, for second-generation
 * hands only; it returns nothing, so a failed read ends in a warning and not in an error for the
 * caller.
 */
#include "kivo_sdk/device/kivo_hand_2/param_readback.hpp"

#include <fmt/format.h>

#include <string>

#include "kivo_client/device_class.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/kivo_hand_2/hand2_device.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/node_names.hpp"

namespace kivo_sdk::device::kivo_hand_2 {

using devices::kivo_hand_2::state::finger_name;

void hand2_param_readback(std::string_view device_name, const std::shared_ptr<const device::KivoDevice>& device) {
  if (!device || device->device_class() != kivo_client::device_class::kHandGen2) return;
  const std::string& sn = device->serial_number();
  // A device without the resource is not treated as a failure, so this case is logged at debug
  // level and no read is tried.
  if (!device->resource_info("mit_params")) {
    KIVO_DEBUG(kHandResourcesTarget, "[{}] param readback sn={}: no mit_params resource, skipped", device_name, sn);
    return;
  }
  const auto params = Hand2Device::from_device(device).mit_params();
  if (!params) {
    KIVO_WARN(kHandResourcesTarget, "[{}] param readback sn={} path=mit_params failed: {} (connection is not affected)",
              device_name, sn, params.error());
    return;
  }
  std::string joints;
  for (std::size_t i = 0; i < kHand2Joints; ++i) {
    const auto finger = finger_name(static_cast<std::uint8_t>(i / 4));
    const auto& p = (*params)[i];
    if (p) {
      joints += fmt::format(" {}/S{} kp={} kd={}", finger, i % 4 + 1, p->kp, p->kd);
    } else {
      // An entry is empty when kp or kd came back as NaN, and that is what is printed as offline.
      joints += fmt::format(" {}/S{} offline", finger, i % 4 + 1);
    }
  }
  KIVO_INFO(kHandResourcesTarget, "[{}] param readback sn={} path=mit_params{}", device_name, sn, joints);
}

}  // namespace kivo_sdk::device::kivo_hand_2
