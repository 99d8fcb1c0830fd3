// The records of the user registry: one SDK user and the registry file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivo_sdk {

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

  bool operator==(const UserRegistryFile&) const = default;
};

// The current UTC time as RFC 3339 text: a fraction of 3, 6 or 9 digits only
// when not zero, and the offset "+00:00".
std::string now_rfc3339();

}  // namespace kivo_sdk
