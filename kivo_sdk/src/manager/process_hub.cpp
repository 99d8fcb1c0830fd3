// The process's hub, over the device kinds' tables, and the SDK's general
// runtime, which is the hub's.
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"

namespace kivo_sdk::hub {

std::shared_ptr<Hub> Hub::global() {
  static const std::shared_ptr<Hub> hub = create(devices::virtual_resource_specs, devices::rate_entry_points);
  return hub;
}

}  // namespace kivo_sdk::hub

namespace kivo_sdk::runtimes {

kivo::rt::Handle sdk_runtime() {
  hub::Hub::global();
  return hub_runtime().handle();
}

}  // namespace kivo_sdk::runtimes
