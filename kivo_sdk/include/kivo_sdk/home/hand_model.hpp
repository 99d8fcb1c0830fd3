// Publication of a user's calibrated hand model.
#pragma once

#include <filesystem>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/home/layout.hpp"

namespace kivo_sdk::home {

// Replaces models/{side}_hand.urdf of the user with `content` through the
// temporary ".{file name}.{uuid}.tmp" (fsynced before the rename), creating
// the models directory when missing. Returns the published path.
kivo::Result<std::filesystem::path, SdkError> publish_user_hand_model(std::string_view user_id, HandSide side,
                                                                      std::string_view content);

}  // namespace kivo_sdk::home
