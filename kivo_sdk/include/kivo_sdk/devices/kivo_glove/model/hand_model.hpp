// Which hand URDF a glove's computations use: the text named by the
// parameter calibration.hand_model_path, the SDK user's calibrated model of
// the side, or the built-in model. The online lookup caches its choice in the
// device's parameter store, one slot per side, until the store's models are
// invalidated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::model {

using HandModelText = std::shared_ptr<const std::string>;

// The hand model for a side (1 right, any other value left): the cached one,
// else the user's, else the built-in one. Never fails.
HandModelText hand_model(params::SdkParamStore& store, std::uint8_t side);

struct ResolvedHandModel {
  std::string text;
  std::string label;  // "custom hand_model_path" or "user hand model"
  std::filesystem::path path;
};

// The user's hand model for the side; nothing when the store is unbound, the
// user is the default user, or no candidate could be read. `mode` ("online"
// or "offline") opens every log line; with `write_back` the text read is
// stored as hand_model_content.
std::optional<ResolvedHandModel> resolve_hand_model(params::SdkParamStore& store, Handedness side,
                                                    std::string_view mode, bool write_back);

// Where the offline pipeline's hand model came from.
enum class UrdfSource : std::uint8_t { Explicit = 0, UserStore = 1, BuiltIn = 2 };

struct OfflineHandModel {
  HandModelText text;
  UrdfSource source;
  std::optional<std::string> path;
};

// The explicit path's text (a read failure is SdkError::Internal), else the
// user's model, else the built-in model with a warning.
kivo::Result<OfflineHandModel, SdkError> resolve_hand_model_offline(params::SdkParamStore& store, Handedness side,
                                                                    const std::optional<std::string>& explicit_path);

}  // namespace kivo_sdk::devices::kivo_glove::model
