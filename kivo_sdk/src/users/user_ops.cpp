/*
 * Carries out the operations on SDK users on top of UserRegistry and the user directories. A
 * change takes the registry lock, reads the registry, edits that copy in memory and writes it back
 * whole; list_users and current_user only read and take no lock. Input is trimmed before it is
 * compared or stored. A new user's directory is made before its record is written, and a deleted
 * user's directory is moved away before its record goes.
 */
#include "kivo_sdk/users/user_ops.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "kivo_core/files/uuid.hpp"
#include "kivo_core/text/trim.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/users/registry.hpp"
#include "kivo_sdk/users/user_dirs.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::users {

namespace fs = std::filesystem;
using detail::internal_error;
using detail::system_error_text;

namespace {

constexpr std::string_view kLogTarget = log_target::kUsersTarget;

std::string trimmed(std::string_view s) { return std::string(kivo_core::text::trim_unicode_white_space(s)); }

// A blank text stays present as an empty string; only nullopt in gives nullopt out.
std::optional<std::string> trim_optional(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return trimmed(*s);
}

// `except_id`: the user being changed, whose own values do not clash (the
// default user's empty id is an id like any other here).
bool display_name_taken(const UserRegistryFile& r, std::string_view name,
                        std::optional<std::string_view> except_id = std::nullopt) {
  // Without an exception `except_id` is nullopt, which equals no id, so every user counts. Names
  // are compared byte for byte, so "Ann" and "ann" do not clash.
  for (const UserInfo& u : r.users)
    if (u.display_name == name && u.user_id != except_id) return true;
  return false;
}

bool external_id_taken(const UserRegistryFile& r, std::string_view external_id,
                       std::optional<std::string_view> except_id = std::nullopt) {
  // Users without an external id never clash, but an empty one is compared like any other value.
  for (const UserInfo& u : r.users)
    if (u.external_id && *u.external_id == external_id && u.user_id != except_id) return true;
  return false;
}

SdkError name_exists(std::string_view name) {
  return internal_error(fmt::format("SDK user display_name '{}' already exists", name));
}

SdkError external_id_bound(std::string_view external_id) {
  return internal_error(fmt::format("external_id '{}' is already bound to an SDK user", external_id));
}

SdkError not_found(std::string_view user_id) { return internal_error(fmt::format("SDK user '{}' not found", user_id)); }

bool has_user(const UserRegistryFile& r, std::string_view id) {
  for (const UserInfo& u : r.users)
    if (u.user_id == id) return true;
  return false;
}

std::string new_user_id(const UserRegistryFile& r) {
  // The caller holds the registry lock, so an id found free here is still free when the record is
  // written.
  for (;;) {
    std::string id = fmt::format("u_{}", kivo_core::random_uuid_simple());
    if (!has_user(r, id)) return id;
  }
}

kivo::Result<kivo::Unit, SdkError> create_user_dir(std::string_view user_id) {
  const fs::path dir = KIVO_TRY(home::user_dir(user_id));
  std::error_code ec;
  // An existing directory is not an error, so a user whose directory is already there can still be
  // registered.
  fs::create_directories(dir, ec);
  if (ec)
    return kivo::err(
        internal_error(fmt::format("failed to create SDK user directory {}: {}", dir.string(), system_error_text(ec))));
  return kivo::Unit{};
}

// The display name of a new bundle owner: the name itself when free, else the
// first free "{} ({})", "{} ({}-{})" candidate. With n users one of the n + 1
// candidates is always free.
std::string free_owner_name(const UserRegistryFile& r, const std::string& name, std::string_view owner_id) {
  if (!display_name_taken(r, name)) return name;
  // The last eight bytes of the id, or all of a shorter one: "u_12345678abcdef" gives "78abcdef".
  const std::string_view suffix = owner_id.size() > 8 ? owner_id.substr(owner_id.size() - 8) : owner_id;
  std::string candidate = fmt::format("{} ({})", name, suffix);
  // If "Ann" and "Ann (78abcdef)" are both taken, k = 2 gives "Ann (78abcdef-2)", which ends the
  // loop when free.
  for (std::size_t k = 2; display_name_taken(r, candidate) && k <= r.users.size() + 1; ++k)
    candidate = fmt::format("{} ({}-{})", name, suffix, k);
  return candidate;
}

}  // namespace

// `who` only starts the message. An empty name passes, so callers test for that themselves.
kivo::Result<kivo::Unit, SdkError> check_display_name(std::string_view who, std::string_view name) {
  if (auto fault = display_name_fault(name))
    return kivo::err(detail::invalid_data_error(fmt::format("{} display_name {}", who, *fault)));
  return kivo::Unit{};
}

kivo::Result<std::vector<UserInfo>, SdkError> list_users() {
  UserRegistryFile r = KIVO_TRY(UserRegistry::read());
  return std::move(r.users);
}

kivo::Result<UserInfo, SdkError> current_user() {
  UserRegistryFile r = KIVO_TRY(UserRegistry::read());
  // With no user selected the current id is empty, which matches a default record with its empty
  // id.
  for (UserInfo& u : r.users)
    if (u.user_id == r.current_user_id) return std::move(u);
  // Reached when no record has the current id, for example when it is empty and the stored default
  // record carries another id.
  return UserInfo::default_user();
}

kivo::Result<UserInfo, SdkError> create_user(std::string_view display_name,
                                             const std::optional<std::string>& external_id,
                                             const std::optional<std::string>& description) {
  // All checks that need no registry come before the lock, so bad input fails without waiting for
  // other processes.
  const std::string name = trimmed(display_name);
  if (name.empty()) return kivo::err(internal_error("user display_name must not be empty"));
  KIVO_TRY(check_display_name("user", name));
  const std::optional<std::string> ext = trim_optional(external_id);
  const std::optional<std::string> desc = trim_optional(description);

  // Must be taken before the read and held past the write: otherwise another process could write
  // in between, and its change would be overwritten. The lock is released when `lock` goes out of
  // scope.
  UserRegistryLock lock = KIVO_TRY(UserRegistry::lock());
  UserRegistryFile r = KIVO_TRY(UserRegistry::read());
  if (display_name_taken(r, name)) return kivo::err(name_exists(name));
  if (ext && external_id_taken(r, *ext)) return kivo::err(external_id_bound(*ext));

  const std::string now = now_rfc3339();
  UserInfo user{new_user_id(r), name, desc, false, now, now, ext};
  // If this fails the user is not registered. In the reverse order a failure would leave a listed
  // user without a directory.
  KIVO_TRY(create_user_dir(user.user_id));
  r.users.push_back(user);
  KIVO_TRY(UserRegistry::write(r));
  return user;
}

kivo::Result<UserInfo, SdkError> update_user(std::string_view user_id, const std::optional<std::string>& display_name,
                                             const OptionalTextChange& external_id,
                                             const OptionalTextChange& description) {
  if (user_id.empty()) return kivo::err(internal_error("default SDK user cannot be modified"));

  UserRegistryLock lock = KIVO_TRY(UserRegistry::lock());
  UserRegistryFile r = KIVO_TRY(UserRegistry::read());
  std::optional<std::string> name;
  if (display_name) {
    name = trimmed(*display_name);
    if (name->empty()) return kivo::err(internal_error("user display_name must not be empty"));
    KIVO_TRY(check_display_name("user", *name));
    // The user's own id is excepted, so giving it the name it already has is accepted.
    if (display_name_taken(r, *name, user_id)) return kivo::err(name_exists(*name));
  }
  // Stays empty for Clear, so the single assignment further down serves both Set and Clear.
  std::optional<std::string> ext;
  if (external_id.kind == OptionalTextChange::Kind::Set) {
    ext = trimmed(external_id.text);
    if (external_id_taken(r, *ext, user_id)) return kivo::err(external_id_bound(*ext));
  }

  UserInfo* user = nullptr;
  for (UserInfo& u : r.users)
    if (u.user_id == user_id) {
      // Points into r.users, so nothing may be added to or erased from that vector until the last
      // use of `user`.
      user = &u;
      break;
    }
  if (!user) return kivo::err(not_found(user_id));

  if (name) user->display_name = std::move(*name);
  if (external_id.kind != OptionalTextChange::Kind::Keep) user->external_id = std::move(ext);
  if (description.kind == OptionalTextChange::Kind::Clear) user->description.reset();
  if (description.kind == OptionalTextChange::Kind::Set) user->description = trimmed(description.text);
  // Changes on every successful call, even when all the fields were to be kept.
  user->updated_at = now_rfc3339();
  UserInfo updated = *user;
  KIVO_TRY(UserRegistry::write(r));
  return updated;
}

kivo::Result<bool, SdkError> remove_user(std::string_view user_id) {
  if (user_id.empty()) return kivo::err(internal_error("default SDK user cannot be deleted"));

  // Declared outside the locked block because the files are deleted only after the lock is
  // released.
  std::optional<fs::path> aside;
  bool was_current = false;
  {
    UserRegistryLock lock = KIVO_TRY(UserRegistry::lock());
    UserRegistryFile r = KIVO_TRY(UserRegistry::read());
    auto it = std::find_if(r.users.begin(), r.users.end(), [&](const UserInfo& u) { return u.user_id == user_id; });
    if (it == r.users.end()) return kivo::err(not_found(user_id));

    // Comes before the registry write: if the directory cannot be moved, the call ends with the
    // record still in place and can be repeated.
    aside = KIVO_TRY(move_user_dir_aside(user_id));

    r.users.erase(it);
    // Compares with `user_id` because the erase has made `it` invalid.
    was_current = r.current_user_id == user_id;
    // The empty id selects no one in particular, and current_user then falls to the default user.
    if (was_current) r.current_user_id.clear();
    if (auto written = UserRegistry::write(r); !written.ok()) {
      // The user stays listed: its files go back where they were.
      if (aside) {
        // value() relies on the same call having succeeded for this id in move_user_dir_aside.
        const fs::path dir = home::user_dir(user_id).value();
        // A failed move back is only logged; the caller gets the write error, which is the cause.
        if (std::rename(aside->c_str(), dir.c_str()) != 0) {
          const int e = errno;
          KIVO_WARN(kLogTarget, "failed to move SDK user directory {} back to {}: {}", aside->string(), dir.string(),
                    system_error_text(detail::errno_code(e)));
        }
      }
      return kivo::err(std::move(written).error());
    }
  }
  // Runs without the lock, since removing a large tree could keep other processes waiting until
  // their lock attempts time out. The record is gone by now, so a failure here is logged and the
  // deletion still counts as done.
  if (aside) {
    if (auto removed = remove_moved_user_dir(*aside); !removed.ok())
      KIVO_WARN(kLogTarget, "SDK user '{}' deleted, but its files were not all removed: {}", user_id,
                removed.error().to_string());
  }
  // Tells the caller whether the deleted user was the selected one.
  return was_current;
}

kivo::Result<UserInfo, SdkError> make_user_current(std::string_view user_id) {
  UserRegistryLock lock = KIVO_TRY(UserRegistry::lock());
  UserRegistryFile r = KIVO_TRY(UserRegistry::read());
  // The empty id is not refused here, unlike in update_user and remove_user, so the default user
  // can be selected again.
  for (const UserInfo& u : r.users) {
    if (u.user_id != user_id) continue;
    UserInfo found = u;
    r.current_user_id = std::string(user_id);
    KIVO_TRY(UserRegistry::write(r));
    return found;
  }
  return kivo::err(not_found(user_id));
}

// Returns the user with the given id and creates it if needed. For an existing user the given name
// and description change nothing, though a blank or faulty name is still an error.
kivo::Result<UserInfo, SdkError> ensure_bundle_owner_user(std::string_view owner_user_id, std::string_view display_name,
                                                          const std::optional<std::string>& description) {
  KIVO_TRY(home::require_bundle_user_id(owner_user_id));
  // The default owner is answered without touching the registry, so the result is a newly built
  // record with the current time, not the stored one.
  if (owner_user_id.empty()) return UserInfo::default_user();
  const std::string name = trimmed(display_name);
  if (name.empty()) return kivo::err(internal_error("bundle owner display_name must not be empty"));
  KIVO_TRY(check_display_name("bundle owner", name));

  UserRegistryLock lock = KIVO_TRY(UserRegistry::lock());
  UserRegistryFile r = KIVO_TRY(UserRegistry::read());
  for (const UserInfo& u : r.users) {
    if (u.user_id != owner_user_id) continue;
    UserInfo found = u;
    // Nothing was edited here, but the write saves what read() added or mended, and its failure
    // fails the call.
    KIVO_TRY(UserRegistry::write(r));
    return found;
  }
  const std::string now = now_rfc3339();
  // Unlike create_user, a taken display name is not refused but varied by free_owner_name, and the
  // id is the caller's, not a new one.
  UserInfo user{std::string(owner_user_id),
                free_owner_name(r, name, owner_user_id),
                trim_optional(description),
                false,
                now,
                now,
                std::nullopt};
  KIVO_TRY(create_user_dir(user.user_id));
  r.users.push_back(user);
  KIVO_TRY(UserRegistry::write(r));
  return user;
}

}  // namespace kivo_sdk::users
