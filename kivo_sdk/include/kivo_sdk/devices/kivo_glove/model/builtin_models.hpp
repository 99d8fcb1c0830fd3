// The documents built into the SDK for a glove whose wearer has no
// calibration: the default hand URDFs (wrist-base form, robot names
// "left_hand" and "right_hand") and the default IMU-mount constants (TOML,
// one table [imu_mount]).
#pragma once

#include <string_view>

#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::model {

std::string_view builtin_hand_urdf(Handedness side) noexcept;
std::string_view builtin_imu_mount_toml(Handedness side) noexcept;

}  // namespace kivo_sdk::devices::kivo_glove::model
