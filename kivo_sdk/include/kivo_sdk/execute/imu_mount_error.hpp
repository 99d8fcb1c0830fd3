// The SdkError of a failed IMU-mount calibration: ExecuteError of
// "calibrate_imu_mount" with the operation's code and, as message, the display
// text of the cause.
#pragma once

#include <cstdint>
#include <string>

#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::execute {

SdkError imu_mount_execute_error(std::uint32_t code, SdkError source);
// The text is taken unchanged (a borrowed text is copied).
SdkError imu_mount_execute_error(std::uint32_t code, std::string message);

}  // namespace kivo_sdk::execute
