#include "kivo_sdk/users/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "kivo_core/file_ops.hpp"
#include "kivo_core/files/atomic_write.hpp"
#include "kivo_core/files/read_file.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/files/document_files.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/users/registry_toml.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::users {

namespace fs = std::filesystem;
using detail::internal_error;
using detail::system_error_text;

namespace {

constexpr std::string_view kRegistryTarget = log_target::kUsersTarget;

kivo::Result<kivo::Unit, SdkError> create_users_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return kivo::err(internal_error(
        fmt::format("failed to create SDK users directory {}: {}", dir.string(), system_error_text(ec))));
  return kivo::Unit{};
}

void normalise(UserRegistryFile& r) {
  bool has_default = false;
  bool has_current = false;
  for (const UserInfo& u : r.users) {
    has_default = has_default || u.is_default;
    has_current = has_current || u.user_id == r.current_user_id;
  }
  if (!has_default) r.users.insert(r.users.begin(), UserInfo::default_user());
  if (!has_current) r.current_user_id.clear();
}

using Clock = std::chrono::system_clock;

// Age of the lock file, or nothing when it cannot be examined. A modification
// time in the future gives a negative age.
std::optional<std::chrono::nanoseconds> lock_file_age(const fs::path& lock, struct stat* st_out) {
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return std::nullopt;
  if (st_out) *st_out = st;
  const auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - mtime);
}

}  // namespace

// ---- UserRegistryLock --------------------------------------------------------

UserRegistryLock::UserRegistryLock(fs::path lock_path, int dir_fd) noexcept
    : lock_path_(std::move(lock_path)), dir_fd_(dir_fd) {}

UserRegistryLock::UserRegistryLock(UserRegistryLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)), dir_fd_(std::exchange(other.dir_fd_, -1)) {}

UserRegistryLock& UserRegistryLock::operator=(UserRegistryLock&& other) noexcept {
  if (this != &other) {
    release();
    lock_path_ = std::move(other.lock_path_);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
  }
  return *this;
}

UserRegistryLock::~UserRegistryLock() { release(); }

void UserRegistryLock::release() noexcept {
  if (dir_fd_ < 0) return;
  // The lock file goes first, while the directory lock still keeps other
  // lockers from looking at it.
  ::unlink(lock_path_.c_str());
  ::close(dir_fd_);
  dir_fd_ = -1;
}

// ---- UserRegistry ------------------------------------------------------------

fs::path UserRegistry::file_path() { return home::users_dir() / "registry.toml"; }
fs::path UserRegistry::temp_path() { return kivo_core::temporary_name(file_path()); }
fs::path UserRegistry::lock_path() { return home::users_dir() / "registry.lock"; }

kivo::Result<UserRegistryFile, SdkError> UserRegistry::read() {
  const fs::path path = file_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      UserRegistryFile fresh;
      fresh.users.push_back(UserInfo::default_user());
      return fresh;
    }
    // Anything but "not found" must not pass for an empty registry: the next
    // write would replace the users' records with it.
    return kivo::err(internal_error(fmt::format("failed to read SDK user registry {}: {}", path.string(),
                                                system_error_text(detail::errno_code(e)))));
  }
  auto text = kivo_core::read_whole_file(path, files::kTomlDocumentLimit);
  if (!text.ok())
    return kivo::err(internal_error(
        fmt::format("failed to read SDK user registry {}: {}", path.string(), system_error_text(text.error()))));
  auto parsed = parse_registry_toml(*text);
  if (!parsed.ok())
    return kivo::err(
        internal_error(fmt::format("failed to parse SDK user registry {}: {}", path.string(), parsed.error())));
  UserRegistryFile registry = std::move(parsed).value();
  normalise(registry);
  return registry;
}

kivo::Result<kivo::Unit, SdkError> UserRegistry::write(const UserRegistryFile& registry) {
  KIVO_TRY(create_users_dir(home::users_dir()));
  const std::string text = registry_to_toml(registry);
  const fs::path temp = temp_path();
  const fs::path path = file_path();
  // The fixed temporary name of older releases, if one was left (or planted):
  // only its name goes, never what a link there points to.
  ::unlink((home::users_dir() / "registry.toml.tmp").c_str());
  auto r = kivo_core::replace_file(temp, path, text);
  if (r.ok()) return kivo::Unit{};
  const std::string why = system_error_text(r.error().error);
  if (r.error().step == kivo_core::ReplaceStep::Rename)
    return kivo::err(internal_error(fmt::format("failed to replace SDK user registry {}: {}", path.string(), why)));
  return kivo::err(
      internal_error(fmt::format("failed to write SDK user registry temp file {}: {}", temp.string(), why)));
}

kivo::Result<UserRegistryLock, SdkError> UserRegistry::lock() {
  const fs::path dir = home::users_dir();
  KIVO_TRY(create_users_dir(dir));
  const fs::path lock = lock_path();
  auto acquire_error = [&](int e) {
    return kivo::err(internal_error(fmt::format("failed to acquire SDK user registry lock {}: {}", lock.string(),
                                                system_error_text(detail::errno_code(e)))));
  };

  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return acquire_error(errno);
  struct DirFd {
    int fd;
    ~DirFd() {
      if (fd >= 0) ::close(fd);
    }
  } guard{dir_fd};

  // The directory lock is polled more often than the lock file: its holder
  // keeps it only for a few file operations.
  const auto deadline = std::chrono::steady_clock::now() + kLockAttempts * kLockRetryDelay;
  bool have_dir_lock = false;
  bool dir_lock_held = false;  // false where the file system has no flock
  int attempts = 0;
  while (attempts < kLockAttempts) {
    if (!have_dir_lock) {
      if (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK || e == EINTR) {
          if (std::chrono::steady_clock::now() >= deadline) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        // A file system without flock (ENOLCK, EOPNOTSUPP): the lock file
        // alone serialises the changes, as it does for older processes.
      } else {
        dir_lock_held = true;
      }
      have_dir_lock = true;
    }
    ++attempts;
    const int fd = kivo_core::file_ops().open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      kivo_core::file_ops().close(fd);
      guard.fd = -1;
      return UserRegistryLock(lock, dir_fd);
    }
    const int e = errno;
    if (e != EEXIST) return acquire_error(e);

    // A lock file while we hold the directory lock: every holder keeps the
    // directory lock for as long as its lock file exists, so this one was
    // left by a holder that died. It goes at once.
    if (dir_lock_held) {
      if (::unlink(lock.c_str()) != 0 && errno != ENOENT)
        return kivo::err(internal_error(fmt::format("failed to remove stale SDK user registry lock {}: {}",
                                                    lock.string(), system_error_text(detail::errno_code(errno)))));
      KIVO_WARN(kRegistryTarget,
                "removed the SDK user registry lock {} left by a holder that ended without "
                "releasing it",
                lock.string());
      continue;
    }
    // Without the directory lock, only age tells a lock file left by a holder
    // that died.
    struct stat first {};
    const auto age = lock_file_age(lock, &first);
    if (age && UserRegistry::is_stale_lock_age(*age)) {
      // Look again just before breaking it: it must be the same file, still
      // stale, not one that its owner has replaced meanwhile.
      struct stat again {};
      const auto age2 = lock_file_age(lock, &again);
      if (age2 && UserRegistry::is_stale_lock_age(*age2) && again.st_ino == first.st_ino &&
          again.st_dev == first.st_dev) {
        if (::unlink(lock.c_str()) != 0 && errno != ENOENT)
          return kivo::err(internal_error(fmt::format("failed to remove stale SDK user registry lock {}: {}",
                                                      lock.string(), system_error_text(detail::errno_code(errno)))));
        continue;
      }
    }
    std::this_thread::sleep_for(kLockRetryDelay);
  }
  return kivo::err(internal_error(fmt::format("timed out acquiring SDK user registry lock {}", lock.string())));
}

kivo::Result<std::string, SdkError> UserRegistry::current_user_id() {
  UserRegistryFile r = KIVO_TRY(read());
  return std::move(r.current_user_id);
}

kivo::Result<UserInfo, SdkError> UserRegistry::find_user(std::string_view user_id) {
  UserRegistryFile r = KIVO_TRY(read());
  for (UserInfo& u : r.users)
    if (u.user_id == user_id) return std::move(u);
  return kivo::err(internal_error(fmt::format("SDK user '{}' not found", user_id)));
}

}  // namespace kivo_sdk::users
