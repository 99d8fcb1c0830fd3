// Installing a trained contact model as the SDK user's model of a glove: the
// staged directory is moved to the canonical "model" directory, the earlier
// model kept aside as "model.promote-bak" until the move succeeded and
// restored when it failed. Blocking. Log target
// "kivo_sdk::devices::kivo_glove::tactile_api".
#pragma once

#include <filesystem>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/bundle/model_backup.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/params/param_store.hpp"

namespace kivo_sdk::tactile {

inline constexpr std::string_view kPromoteLogTarget = bundle::kModelBackupLogTarget;
inline constexpr std::string_view kModelDirKey = "algorithms.tactile_binary.model_dir";
inline constexpr std::string_view kBackupDirName = bundle::kModelBackupDirName;

// The canonical model directory once installed. An explicit model directory
// parameter naming another directory is reset to "" (in `store`, else in the
// current user's store of the glove) and saved.
kivo::Result<std::filesystem::path, SdkError> promote_model(std::string_view user_id, params::SdkParamStore::Ptr store,
                                                            std::string_view sn, const std::filesystem::path& staged);

// Whether two paths name the same place, component by component ("." and a
// trailing separator ignored).
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kivo_sdk::tactile
