/*
 * Wraps a failed IMU mount calibration as an ExecuteError; a source SdkError is flattened to text,
 * so its own type is lost.
 */
#include "kivo_sdk/execute/imu_mount_error.hpp"

#include <utility>

namespace kivo_sdk::execute {

SdkError imu_mount_execute_error(std::uint32_t code, SdkError source) {
  return imu_mount_execute_error(code, source.to_string());
}

SdkError imu_mount_execute_error(std::uint32_t code, std::string message) {
  return SdkError::ExecuteError{"calibrate_imu_mount", code, std::move(message)};
}

}  // namespace kivo_sdk::execute
