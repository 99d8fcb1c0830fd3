// Where a device's tasks run: the caller's runtime, else the device's own.
#pragma once

#include "kivo_client/manager/client_manager.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_sdk::manager {

inline kivo::rt::Handle task_runtime(const kivo_client::SharedDevice& device) {
  if (auto current = kivo::rt::Handle::try_current()) return *current;
  return device->runtime_handle();
}

}  // namespace kivo_sdk::manager
