// Removal of a user's directory, in two steps: under the registry lock the
// directory is renamed aside (one atomic step, so the user's files are either
// all in place or all gone from users/{user_id}); after the lock is released
// the renamed tree is removed, links removed as links and never followed.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::users {

// Renames users/{user_id} to users/.{user_id}.removing.{uuid}; returns that
// path, or nothing when the user has no directory. The id is checked first
// (the default user has no directory of its own). A failed rename reports
// "failed to remove SDK user directory {}; user registry was left unchanged,
// retry delete_user: {}", as the user deletion shows it.
kivo::Result<std::optional<std::filesystem::path>, SdkError> move_user_dir_aside(std::string_view user_id);

// Removes a directory returned by move_user_dir_aside.
kivo::Result<kivo::Unit, SdkError> remove_moved_user_dir(const std::filesystem::path& aside);

}  // namespace kivo_sdk::users
