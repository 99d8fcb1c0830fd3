/*
 * Deletes a path and, for a directory, all it can beneath it, removing symbolic links themselves
 * rather than what they point to. remove_tree_nofollow handles the top entry and empty_directory
 * recurses through the levels below. A failure does not stop the work: the first error is returned
 * at the end, and an entry that is already gone counts as removed.
 */
#include "kivo_sdk/files/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "storage_errors.hpp"

namespace kivo_sdk::files {
namespace {

// Empties the directory open as `dir_fd` (closed here), entry by entry
// relative to that descriptor, so no path is resolved through a link.
std::error_code empty_directory(int dir_fd) {
  // On success the stream owns dir_fd, which stays usable for the calls below until closedir
  // closes it.
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    const auto ec = detail::errno_code();
    ::close(dir_fd);
    return ec;
  }
  // Copied because readdir may reuse its entry, and so that nothing is unlinked during the
  // listing.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  std::error_code first;
  for (const std::string& name : names) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Unlinking a directory fails with EISDIR on Linux and EPERM under POSIX; other errors are
    // real failures.
    if (errno != EISDIR && errno != EPERM) {
      if (!first) first = detail::errno_code();
      continue;
    }
    // A directory: open it without following a link, empty it, remove it.
    const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (!first) first = detail::errno_code();
      continue;
    }
    if (auto ec = empty_directory(sub); ec && !first) first = ec;
    // Tried even if emptying failed; the earlier error is then kept over the "not empty" one that
    // follows from it.
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = detail::errno_code();
  }
  ::closedir(dir);
  return first;
}

}  // namespace

std::error_code remove_tree_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a directory is unlinked below and its target stays.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code{} : detail::errno_code();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return detail::errno_code();
    return {};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return detail::errno_code();
  std::error_code first = empty_directory(fd);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = detail::errno_code();
  return first;
}

}  // namespace kivo_sdk::files
