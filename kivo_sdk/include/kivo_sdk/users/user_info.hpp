// The records of the user registry: one SDK user and the registry file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_sdk::users {

struct UserInfo {
  std::string user_id;  // empty for the default user
  std::string display_name;
  std::optional<std::string> description;
  bool is_default = false;
  std::string created_at;  // RFC 3339 texts, kept as written
  std::string updated_at;
  std::optional<std::string> external_id;

  // The empty id, "Default", is_default, both times now.
  static UserInfo default_user();

  bool operator==(const UserInfo&) const = default;
};

struct UserRegistryFile {
  std::string current_user_id;
  std::vector<UserInfo> users;  // in insertion order
  // The records of the file that are no user (a field missing or of another
  // type), as TOML text: skipped when read, written back unchanged.
  std::vector<std::string> unreadable_users;

  bool operator==(const UserRegistryFile&) const = default;
};

// The longest display name a user may have, in characters (code points).
inline constexpr std::size_t kMaxDisplayNameChars = 256;

// Why a display name (trimmed, not empty) cannot be a user's: "contains a
// control character" or "is longer than 256 characters"; none when it can.
// Every path that names a user (create, rename, a bundle's owner) checks it.
std::optional<std::string> display_name_fault(std::string_view name);

// `name` made a display name as far as it can be: each control character
// replaced by U+FFFD, cut after kMaxDisplayNameChars characters.
std::string repaired_display_name(std::string_view name);

// The current UTC time as RFC 3339 text: a fraction of 3, 6 or 9 digits only
// when not zero, and the offset "+00:00".
std::string now_rfc3339();

}  // namespace kivo_sdk::users
