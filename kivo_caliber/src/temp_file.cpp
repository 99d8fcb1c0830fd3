/*
 * Owns a temporary file by its path: it creates the file under a unique name, rewrites its content
 * on request and deletes it when the owner goes away. No descriptor is kept between calls, and an
 * empty path marks an object that owns nothing, which is what a moved-from object becomes by
 * assignment.
 */
#include "kivo_caliber/temp_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kivo_caliber {
namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::filesystem::path temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

}  // namespace

kivo::Result<TempFile, std::string> TempFile::create(std::string_view suffix) {
  std::string name = (temp_directory() / "kivo-caliber-XXXXXX").string();
  name += suffix;
  // mkstemps writes the chosen name over the six X's, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // mkstemps opens with O_EXCL and mode 0600.
  const int fd = ::mkstemps(buffer.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return kivo::err(errno_text(errno));
  ::close(fd);
  return TempFile(std::filesystem::path(buffer.data()));
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is deleted before the new path is taken over; otherwise it would be
    // left on disk.
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

// Can be called repeatedly, as the path is cleared. A failed unlink is ignored.
void TempFile::remove() noexcept {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

kivo::Result<kivo::Unit, std::string> TempFile::write(std::string_view text) const {
  // Replaces the old content. Without O_CREAT a deleted file is an error, and O_NOFOLLOW refuses a
  // symbolic link at the path.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return kivo::err(errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from `done`.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int e = errno;
      ::close(fd);
      return kivo::err(errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return kivo::err(errno_text(errno));
  return kivo::Unit{};
}

}  // namespace kivo_caliber
