// The SDK home and the per-user data tree beneath it. Every path of a user's
// files is derived here; user ids and device serial numbers are checked before
// they become path components.
//
//   home/.kivo/sdk                        SDK home (the default user's base)
//   SDK home/users                        users directory
//   users/registry.toml, .lock, .toml.tmp the user registry
//   users/{user_id}                       base of every other user
//   base/params/{sn}.toml                 parameter file of one device
//   base/models/{left,right}_hand.urdf    calibrated hand models
//   base/tactile/{sn}/calibration-data    recorded tactile runs
//   base/tactile/{sn}/model/contact.*     published contact model
//   home/.kivo/logs                       SDK logs
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::home {

using PathResult = kivo::Result<std::filesystem::path, SdkError>;

enum class HandSide : std::uint8_t { Left, Right };

// "left_hand.urdf" or "right_hand.urdf".
std::string_view hand_model_file_name(HandSide side);

// The home directory from its two sources: $HOME when set and not empty, else
// the password database's entry for the real user when not empty, else ".".
std::filesystem::path choose_home_directory(std::optional<std::string_view> env_home,
                                            std::optional<std::string_view> passwd_home);

// The home directory from the same two sources, or nothing when neither gives
// one (no "." in its place).
std::optional<std::filesystem::path> known_home_directory();

// home/.kivo/sdk, the home directory taken from the environment now.
std::filesystem::path sdk_home();
std::filesystem::path users_dir();

// users/{user_id}. Only for the id of a user other than the default user: the
// id is checked (the empty id, ".", ".." and the registry's own names fail),
// so no id read from a file can name a path outside the users directory.
PathResult user_dir(std::string_view user_id);

bool validate_user_id(std::string_view user_id);
// Error: SdkError::Internal "invalid device serial number '{}'; ...".
kivo::Result<kivo::Unit, SdkError> validate_device_sn(std::string_view sn);
// Error: SdkError::Internal "invalid SDK user id for storage: {}".
kivo::Result<kivo::Unit, SdkError> require_storage_user_id(std::string_view user_id);
// The same check for ids read from a bundle: SdkError::InvalidData.
kivo::Result<kivo::Unit, SdkError> require_bundle_user_id(std::string_view user_id);

// The directory holding a user's files: the SDK home for the default user
// (empty id), users/{user_id} otherwise.
PathResult user_base_dir(std::string_view user_id);
PathResult user_params_file(std::string_view user_id, std::string_view sn);
PathResult user_models_dir(std::string_view user_id);
PathResult user_hand_model_file(std::string_view user_id, HandSide side);
PathResult user_tactile_dir(std::string_view user_id, std::string_view sn);
PathResult user_calibration_data_dir(std::string_view user_id, std::string_view sn);

struct ContactModelFiles {
  std::filesystem::path dir;
  std::filesystem::path safetensors;
  std::filesystem::path npz;
};
kivo::Result<ContactModelFiles, SdkError> user_contact_model_files(std::string_view user_id, std::string_view sn);

// A path of the user's models directory named left_hand.urdf or right_hand.urdf.
bool is_managed_hand_model_path(std::string_view user_id, const std::filesystem::path& path);
// Another *_hand*.urdf file of the user's models directory.
bool is_extra_user_hand_model_path(std::string_view user_id, const std::filesystem::path& path);

struct LogsDir {
  std::filesystem::path dir;
  bool enabled;
};
// home/.kivo/logs, always enabled.
LogsDir sdk_logs_dir();

// Creates the parent directory of `file` with its missing ancestors; nothing
// for a path without a parent. Error: "failed to create directory {}: {}".
kivo::Result<kivo::Unit, SdkError> ensure_parent_dir(const std::filesystem::path& file);

}  // namespace kivo_sdk::home
