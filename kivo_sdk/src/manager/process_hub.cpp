// The process's hub, over the device kinds' tables.
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"

namespace kivo_sdk::hub {

std::shared_ptr<Hub> Hub::global() {
  static const std::shared_ptr<Hub> hub = create(devices::virtual_resource_specs, devices::rate_entry_points);
  return hub;
}

}  // namespace kivo_sdk::hub
