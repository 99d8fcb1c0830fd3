// The hidden work directories a directory of user data is replaced through:
// ".{name}.partial.{uuid}" (the new version being built, held by its maker
// while it works in it; after a swap, the old version on its way out) and
// ".{name}.old.{uuid}" (the old version moved aside where the file system
// cannot swap). A process killed meanwhile leaves them beside `name`; the
// next one to replace a directory there sweeps them.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/files/held_dir.hpp"

namespace kivo_sdk::bundle {

inline constexpr std::string_view kPartialWorkKind = "partial";
inline constexpr std::string_view kOldWorkKind = "old";

// ".{name}.{kind}.{uuid}" beside `final_dir` (name "dir" when it has none).
std::filesystem::path sibling_work_dir(const std::filesystem::path& final_dir, std::string_view kind);

// A new partial work directory beside `final_dir`, made and held.
// Error: Internal "failed to create {}: {}".
kivo::Result<files::HeldDir, SdkError> make_partial_work_dir(const std::filesystem::path& final_dir);

// Sweeps `parent`: an old version whose directory is missing (a kill between
// the two renames) is renamed back; then every work directory nobody holds is
// removed. Each is logged. Returns the directories removed.
std::vector<std::filesystem::path> remove_abandoned_work_dirs(const std::filesystem::path& parent);

}  // namespace kivo_sdk::bundle
