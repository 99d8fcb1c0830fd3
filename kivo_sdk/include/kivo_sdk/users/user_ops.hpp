// The changes of the user registry behind the SDK's user operations: create,
// update and remove a user, make one current, and the user that owns an
// imported data bundle. Each change holds the registry lock from its read to
// its write; reads take no lock. The device parameter stores that follow the
// current user are the SDK manager's part.
//
// Display names, descriptions and external ids are trimmed of Unicode white
// space at both ends; an optional text that is given stays given when it
// trims to nothing. Display names are unique among all users ("Default"
// included), external ids among the users that have one; both compared byte
// for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/users/user_info.hpp"

namespace kivo_sdk::users {

// One change of an optional text of a user: keep it, clear it or set it.
struct OptionalTextChange {
  enum class Kind { Keep, Clear, Set };
  Kind kind = Kind::Keep;
  std::string text;  // for Set

  static OptionalTextChange keep() { return {}; }
  static OptionalTextChange clear() { return {Kind::Clear, {}}; }
  static OptionalTextChange set(std::string text) { return {Kind::Set, std::move(text)}; }
};

// A display name (trimmed, not empty) given to a user by `who` ("user",
// "bundle owner"): InvalidData "{} display_name {}" with the fault of
// `display_name_fault` when it cannot be one.
kivo::Result<kivo::Unit, SdkError> check_display_name(std::string_view who, std::string_view name);

// Every user of a registry read, in file order.
kivo::Result<std::vector<UserInfo>, SdkError> list_users();

// The registry's current user; a fresh default record when none matches.
kivo::Result<UserInfo, SdkError> current_user();

// A new user "u_{32 hex digits}" with its directory users/{id}; never made
// current. When the registry write fails the new, empty directory stays.
kivo::Result<UserInfo, SdkError> create_user(std::string_view display_name,
                                             const std::optional<std::string>& external_id,
                                             const std::optional<std::string>& description);

// The uniqueness checks come before the check that the user exists.
kivo::Result<UserInfo, SdkError> update_user(std::string_view user_id, const std::optional<std::string>& display_name,
                                             const OptionalTextChange& external_id,
                                             const OptionalTextChange& description);

// Removes a user and its directory; the default user becomes current when it
// was the one removed. The directory is moved aside under the lock (so a
// failure leaves the user's files and the registry as they were) and the
// moved tree is removed after the lock is released. Returns whether the
// removed user was the registry's current user.
kivo::Result<bool, SdkError> remove_user(std::string_view user_id);

// Makes an existing user current; returns its record as read under the lock.
kivo::Result<UserInfo, SdkError> make_user_current(std::string_view user_id);

// The user owning an imported bundle: the default user for the empty id,
// the stored user when the id exists, else a new user with that id under the
// display name, or "{name} ({suffix})", "{name} ({suffix}-{k})" when taken
// (suffix: the id's last 8 characters). The id check fails with InvalidData.
kivo::Result<UserInfo, SdkError> ensure_bundle_owner_user(std::string_view owner_user_id, std::string_view display_name,
                                                          const std::optional<std::string>& description);

}  // namespace kivo_sdk::users
