/*
 * Reads a file in chunks until read reports the end, so the size need not be known beforehand. An
 * interrupted read is retried; another error drops what was read so far.
 */
#include "kivo_sdk/files/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "storage_errors.hpp"

namespace kivo_sdk {

kivo::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kivo::err(detail::errno_code(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return kivo::err(detail::errno_code(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kivo_sdk
