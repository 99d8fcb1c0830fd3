// IMU mounting constants (3x3 rotations, nine numbers in row-major order)
// below the parameter keys imu_mount.*: the user's store first, then the
// built-in defaults of the glove's side.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::model::imu_mount {

inline constexpr std::string_view kTarget = log_target::kGloveImuMountTarget;

using Mat3 = std::array<double, 9>;

inline constexpr Mat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// An array of exactly nine numbers (integers converted), else nothing.
std::optional<Mat3> usable_matrix(const toml::node* value);

// imu_mount.{key} ("thumb.r_dh_imu", "palm.b_palm", ...) from the store, else
// from the side's built-in document, else nothing.
std::optional<Mat3> resolve(const params::SdkParamStore& store, Handedness side, std::string_view key);

}  // namespace kivo_sdk::devices::kivo_glove::model::imu_mount
