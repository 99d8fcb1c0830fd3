/*
 * Opens and reads files under a size bound, refusing what is not a regular file. Opening checks
 * type and size, and reading counts the bytes again as they arrive. Refusals travel as
 * std::error_code in a category of their own, beside plain errno values.
 */
#include "kivo_core/files/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kivo_core {

namespace {

class FileRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kivo_sdk file"; }
  std::string message(int c) const override {
    switch (static_cast<FileRefusal>(c)) {
      case FileRefusal::NotRegularFile: return "not a regular file";
      case FileRefusal::TooLarge: return "larger than the size bound of this file";
      case FileRefusal::SymbolicLink: return "is a symbolic link";
    }
    return "unknown file refusal";
  }
};

}  // namespace

const std::error_category& file_refusal_category() noexcept {
  // Never destroyed: the telemetry uploader and other threads may refuse a
  // file while the process exits.
  static const FileRefusalCategory* const category = new FileRefusalCategory;
  return *category;
}

std::error_code make_error_code(FileRefusal r) noexcept { return {static_cast<int>(r), file_refusal_category()}; }

// On success the caller owns the descriptor and must close it. A symbolic link is followed, and
// the checks then apply to its target.
kivo::Result<int, std::error_code> open_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return kivo::err(std::error_code(errno, std::generic_category()));
  // The open descriptor is examined, not the path, so the file checked is the file read even if
  // the name is replaced meanwhile. A file of exactly max_bytes is accepted.
  struct stat st {};
  std::error_code refusal;
  if (::fstat(fd, &st) != 0) refusal = std::error_code(errno, std::generic_category());
  else if (!S_ISREG(st.st_mode)) refusal = FileRefusal::NotRegularFile;
  else if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) refusal = FileRefusal::TooLarge;
  // An error_code counts as set only when its value is not 0, so the FileRefusal values returned
  // here must be non-zero.
  if (refusal) {
    ::close(fd);
    return kivo::err(refusal);
  }
  return fd;
}

kivo::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = KIVO_TRY(open_regular_file(path, max_bytes));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return kivo::err(std::error_code(e, std::generic_category()));
    }
    if (n == 0) break;
    // A file that grew past the bound while it was read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return kivo::err(std::error_code(FileRefusal::TooLarge));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kivo_core
