// The user registry: users/registry.toml under the SDK home, shared by every
// process of the machine. Changes run under the registry lock and replace the
// file through a fresh temporary users/.registry.toml.{uuid}.tmp (the stale
// temporaries of killed writers are removed then); reads take no lock, see the
// old or the new file, and read only a regular file of at most a few MiB.
//
// The lock is the lock file users/registry.lock, created exclusively and
// removed on release. While it holds the lock file, the holder also holds an
// flock on the users directory, so a lock file found by a locker that got the
// flock was left by a holder that died: it is broken at once (with a
// warning). A live holder is never mistaken for a stale one and two lockers
// never break and take one lock file together. Only on a file system without
// flock does age decide: a lock file older than 30 s (or dated in the future)
// is stale there.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/users/user_info.hpp"

namespace kivo_sdk::users {

// A held registry lock; dropping it releases the lock.
class UserRegistryLock {
 public:
  UserRegistryLock(std::filesystem::path lock_path, int dir_fd) noexcept;
  UserRegistryLock(UserRegistryLock&& other) noexcept;
  UserRegistryLock& operator=(UserRegistryLock&& other) noexcept;
  UserRegistryLock(const UserRegistryLock&) = delete;
  UserRegistryLock& operator=(const UserRegistryLock&) = delete;
  ~UserRegistryLock();

  const std::filesystem::path& path() const noexcept { return lock_path_; }

 private:
  void release() noexcept;

  std::filesystem::path lock_path_;
  int dir_fd_ = -1;
};

struct UserRegistry {
  static constexpr int kLockAttempts = 200;
  static constexpr std::chrono::milliseconds kLockRetryDelay{10};
  static constexpr std::chrono::seconds kStaleLockAge{30};
  // Whether a lock file of this age is stale where age decides: older than
  // kStaleLockAge by its real age, or dated in the future.
  static bool is_stale_lock_age(std::chrono::nanoseconds age) noexcept {
    return age < std::chrono::nanoseconds(0) || age > kStaleLockAge;
  }

  // users/registry.toml
  static std::filesystem::path file_path();
  // A fresh temporary name beside it, a new one at each call.
  static std::filesystem::path temp_path();
  static std::filesystem::path lock_path();

  // The normalised registry: a default user at the front when none is
  // marked default, the empty id as current when the current id names no
  // user. No file gives the default user alone; any other failure to read
  // the file is an error.
  static kivo::Result<UserRegistryFile, SdkError> read();
  // The caller holds the lock.
  static kivo::Result<kivo::Unit, SdkError> write(const UserRegistryFile& registry);
  // Blocks for at most about two seconds.
  static kivo::Result<UserRegistryLock, SdkError> lock();

  static kivo::Result<std::string, SdkError> current_user_id();
  // Error: SdkError::Internal "SDK user '{}' not found".
  static kivo::Result<UserInfo, SdkError> find_user(std::string_view user_id);
};

}  // namespace kivo_sdk::users
