/*
 * Picks the embedded URDF or IMU mount text for a hand; any side other than Handedness::Right gets
 * the left one. The results are views, so a caller that needs an owned string copies them, as
 * hand_model.cpp does.
 */
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"

// Defined by kivo_embed_files from the files in kivo_glove/assets/.
namespace kivo_sdk::devices::kivo_glove::assets {
std::string_view left_hand_urdf() noexcept;
std::string_view right_hand_urdf() noexcept;
std::string_view imu_mount_left_toml() noexcept;
std::string_view imu_mount_right_toml() noexcept;
}  // namespace kivo_sdk::devices::kivo_glove::assets

namespace kivo_sdk::devices::kivo_glove::model {

std::string_view builtin_hand_urdf(Handedness side) noexcept {
  return side == Handedness::Right ? assets::right_hand_urdf() : assets::left_hand_urdf();
}

std::string_view builtin_imu_mount_toml(Handedness side) noexcept {
  return side == Handedness::Right ? assets::imu_mount_right_toml() : assets::imu_mount_left_toml();
}

}  // namespace kivo_sdk::devices::kivo_glove::model
