/*
 * Marks a directory as in use through an exclusive flock on an open descriptor, and sweeps away
 * directories that nobody has locked. HeldDir owns the descriptor, and closing it drops the lock,
 * so a directory left by a process that died can be swept later. Creator and sweeper agree through
 * this lock alone.
 */
#include "kivo_sdk/files/held_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kivo_sdk/files/remove_tree.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::files {

namespace fs = std::filesystem;

// The source is left with -1, so its destructor does not close the descriptor that moved here.
HeldDir::HeldDir(HeldDir&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.path_.clear();
  other.fd_ = -1;
}

HeldDir& HeldDir::operator=(HeldDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.path_.clear();
    other.fd_ = -1;
  }
  return *this;
}

HeldDir::~HeldDir() {
  if (fd_ >= 0) ::close(fd_);
}

kivo::Result<HeldDir, std::error_code> make_held_dir(const fs::path& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return kivo::err(detail::errno_code());
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kivo::err(detail::errno_code());
  // From here on the descriptor belongs to held, which closes it on the early returns below.
  HeldDir held(path, fd);
  // A sweeper can lock the directory between mkdir and this call; this waits until it is done, and
  // the link count then tells whether the directory survived.
  if (::flock(fd, LOCK_EX) != 0) return kivo::err(detail::errno_code());
  // A sweeper that took the lock first has removed it: no links are left.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kivo::err(detail::errno_code());
  if (st.st_nlink == 0) return kivo::err(detail::errno_code(ENOENT));
  return held;
}

std::vector<fs::path> remove_unheld_dirs(const fs::path& parent,
                                         const std::function<bool(std::string_view name)>& matches) {
  // Names are gathered before anything is removed, so the listing does not change while it is
  // read. A parent that cannot be opened yields no names.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != ".." && matches(name)) names.emplace_back(name);
    }
    ::closedir(d);
  }
  std::vector<fs::path> removed;
  for (const std::string& name : names) {
    const fs::path path = parent / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // gone, or not a directory
    // LOCK_NB makes a held directory fail at once instead of waiting for its owner. The lock is
    // kept until the removal ends, and only a removal without error is reported.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && !remove_tree_nofollow(path)) removed.push_back(path);
    ::close(fd);
  }
  return removed;
}

}  // namespace kivo_sdk::files
