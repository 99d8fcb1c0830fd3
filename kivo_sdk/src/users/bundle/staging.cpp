/*
 * Creates a uniquely named directory under the temporary root and later deletes it with all it
 * holds. The caller keeps the returned path and hands it back for removal, since no list of such
 * directories is held here. Creation reports a failure as an SdkError, while removal is best
 * effort and reports nothing.
 */
#include "kivo_sdk/users/bundle/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "kivo_sdk/files/uuid.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;

namespace {

SdkError staging_error(const fs::path& path, const std::error_code& ec) {
  return detail::internal_error(fmt::format("failed to create staging dir {}: {}", path.string(), ec.message()));
}

// Everything below the directory open as `dir`, then nothing else: entries
// are looked at with fstatat(AT_SYMLINK_NOFOLLOW) and opened O_NOFOLLOW, so
// a link is unlinked itself.
void remove_contents(int dir) noexcept {
  // On success the stream owns `dir`, and closedir closes it; on failure the descriptor is still
  // ours and would leak without the close below.
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW covers an entry swapped for a link after the fstatat above: the open then fails
      // and nothing behind the link is touched.
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) remove_contents(sub);
      ::unlinkat(::dirfd(d), e->d_name, AT_REMOVEDIR);
    } else {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);  // closes `dir`
}

}  // namespace

fs::path bundle_temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the staging path would be relative to the working
  // directory.
  if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
  return fs::path("/tmp");
}

kivo::Result<fs::path, SdkError> create_bundle_staging_dir() {
  const fs::path root = bundle_temp_root();
  const fs::path staging = root / fmt::format("kivo-user-data-{}-{}", ::getpid(), random_uuid_simple());
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return kivo::err(staging_error(staging, ec));
  // Plain mkdir fails with EEXIST where create_directories would accept a directory already there,
  // and it sets the owner-only mode from the start.
  if (::mkdir(staging.c_str(), 0700) != 0) return kivo::err(staging_error(staging, detail::errno_code()));
  return staging;
}

void remove_bundle_staging_dir(const fs::path& staging) noexcept {
  if (staging.empty()) return;
  const int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    remove_contents(dir);
    ::rmdir(staging.c_str());
  } else {
    ::unlink(staging.c_str());  // a link or file put in its place: never followed
  }
}

}  // namespace kivo_sdk::bundle
