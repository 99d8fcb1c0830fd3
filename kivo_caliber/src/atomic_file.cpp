#include "kivo_caliber/atomic_file.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace kivo_caliber {
namespace {

std::string failure(std::string_view step, const std::filesystem::path& path, int e) {
  return std::string(step) + " " + path.string() + ": " + std::error_code(e, std::generic_category()).message();
}

}  // namespace

kivo::Result<kivo::Unit, std::string> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view text) {
  const std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX.tmp")).string();
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return kivo::err(failure("create", temp, errno));
  const std::filesystem::path temp_path(name.data());
  const auto fail = [&](std::string_view step, int e) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return kivo::err(failure(step, step == "rename" ? target : temp_path, e));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp_path.c_str());
    return kivo::err(failure("close", temp_path, e));
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp_path.c_str());
    return kivo::err(failure("rename", target, e));
  }
  return kivo::Unit{};
}

}  // namespace kivo_caliber
