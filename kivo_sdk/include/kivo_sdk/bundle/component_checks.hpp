// The checks every component of a user-data bundle gets before it is
// exported and again before it is installed: each is taken as its loader or
// setter takes it, so that an export never writes, and an import never
// installs, a component the SDK then cannot use.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/bundle/manifest.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::bundle {

// The contact model's two files as the model loader parses them:
// InvalidData "invalid tactile model for {sn}: {}".
kivo::Result<kivo::Unit, SdkError> check_contact_model_files(std::string_view sn,
                                                             std::span<const std::uint8_t> safetensors,
                                                             std::span<const std::uint8_t> npz);

// A hand model's URDF as the glove's online IK builds its solver from it:
// InvalidData "invalid {hand_model.left|hand_model.right}: {}".
kivo::Result<kivo::Unit, SdkError> check_hand_model_urdf(home::HandSide side, std::span<const std::uint8_t> urdf);

// The tactile sensitivity as its setter takes it (positive and finite):
// InvalidData "invalid tactile sensitivity for {sn}: {value}".
kivo::Result<kivo::Unit, SdkError> check_tactile_sensitivity(std::string_view sn, double value);

}  // namespace kivo_sdk::bundle
