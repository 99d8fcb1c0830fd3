// "calibrate_imu_mount": for every chosen finger and the palm, one step of
// rest, prescribed motion and rest again, recorded from the target's IMU and
// the glove's EMF poses, identified (up to three attempts) and, once every
// step succeeded, written as imu_mount.* parameters of the user's store.
//
// The executor clock times the attempt deadline and the two progress
// clocks; recording times come from the IMU samples.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/device/operations.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/identification.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/step_streams.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {

inline constexpr std::uint32_t kMaxAttempts = 3;

// Opens one attempt's streams (subscribe_step_streams unless replaced).
using StepStreamOpener =
    std::function<kivo::Result<StepStreams, std::string>(const device::KivoDevice& device, std::string_view imu_topic)>;

struct ImuMountDeps {
  std::shared_ptr<const ImuMountIdentification> identification = default_imu_mount_identification();
  StepStreamOpener open_streams = [](const device::KivoDevice& device, std::string_view topic) {
    return subscribe_step_streams(device, topic);
  };
};

// The executor registered for "calibrate_imu_mount".
device::OperationTask run(device::ExecuteContext ctx);
// run with the identification and the streams given.
device::OperationTask run_with(device::ExecuteContext ctx, ImuMountDeps deps);

// Registers run for "calibrate_imu_mount" the first time it is called.
void register_executor();

}  // namespace kivo_sdk::executors::calibrate_imu_mount
