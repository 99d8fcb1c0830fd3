// The device telemetry tasks of a registered device, detached on the runtime
// the device handle uses for its own tasks; each ends when its stream ends.
//
//   MTBF task (gloves and second-generation hands with `hms_codes`): follows
//   the fault-code frames into the MTBF registry and reports rising fault
//   edges as "error.mtbf_report".
//   Event task (every device): reads `telemetry/capability`, follows
//   `telemetry/events` and reports or logs the events it reassembles.
//
// Log target "kivo_sdk::telemetry::device_source".
#pragma once

#include <cstddef>
#include <memory>

namespace kivo_sdk::device {
class KivoDevice;
}

namespace kivo_sdk::device_telemetry {

// Starts the tasks of `device`; nothing while telemetry has not started.
void start(const std::shared_ptr<const device::KivoDevice>& device);

// Device telemetry tasks of the process that have not ended yet.
std::size_t running_tasks() noexcept;

}  // namespace kivo_sdk::device_telemetry
