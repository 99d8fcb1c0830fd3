// The manager's tasks over the device client's DeviceEvent broadcast.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kivo_client/link_end.hpp"
#include "kivo_client/manager/client_manager.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/manager/manager_telemetry.hpp"

namespace kivo_sdk::manager {

using kivo_client::DeviceEvent;
using kivo_client::DisconnectReason;

// One per natively connected device: on a disconnect of its alias for another
// reason than a user's request, reports the close and removes the device's
// SDK state; ends after that, on a user-initiated disconnect of its alias, or
// on a closed or lagging receiver. `cleanup` runs on a blocking thread.
kivo::rt::Task<void> disconnect_cleanup_task(std::string alias, kivo::rt::broadcast::Receiver<DeviceEvent> events,
                                             std::function<void(DisconnectReason)> cleanup);

// One per process: reports the close of every disconnect the client sends.
kivo::rt::Task<void> connection_telemetry_task(kivo::rt::broadcast::Receiver<DeviceEvent> events,
                                               std::shared_ptr<ManagerTelemetry> telemetry);

}  // namespace kivo_sdk::manager
