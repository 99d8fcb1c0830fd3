// The text of users/registry.toml: `current_user_id` first, then one
// [[users]] table per user with its keys in the order of UserInfo, absent
// optional keys left out.
#pragma once

#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/users/user_info.hpp"

namespace kivo_sdk::users {

std::string registry_to_toml(const UserRegistryFile& registry);

// Unknown keys are ignored; a missing required key, a value of another type
// or a TOML error fails with the reader's message.
kivo::Result<UserRegistryFile, std::string> parse_registry_toml(std::string_view text);

// `s` as a TOML basic string, quotes included.
std::string toml_quote(std::string_view s);

}  // namespace kivo_sdk::users
