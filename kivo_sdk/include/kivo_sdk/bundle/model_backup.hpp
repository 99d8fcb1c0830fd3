// The backup a contact model directory keeps while it is replaced, and the
// recovery from one left by a process killed between its two renames. The
// model's promotion and a bundle's import both replace that directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::bundle {

inline constexpr std::string_view kModelBackupDirName = "model.promote-bak";
inline constexpr std::string_view kModelBackupLogTarget = log_target::kTactileApiTarget;

// Readies the place of the model directory `canonical` for a replacement: a
// backup left by one killed between its two renames is put back where the
// model is gone (else it is stale and removed), and the work directories of
// killed replacements beside it are swept (remove_abandoned_work_dirs).
// Error: Internal "tactile promote: restore leftover backup {}: {}".
kivo::Result<kivo::Unit, SdkError> recover_model_dir(const std::filesystem::path& canonical);

}  // namespace kivo_sdk::bundle
