/*
 * Chooses where log files go: ".kivo/logs" under the home directory, or the same path relative to
 * the working directory when no home directory is found.
 */
#include "kivo_sdk/log/log_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "kivo_sdk/home/home_env.hpp"

namespace kivo_sdk::log {

std::optional<std::filesystem::path> home_directory() {
  if (const auto h = home::home_env(); h && !h->empty()) return std::filesystem::path(*h);
  // sysconf returns -1 when the system states no limit; the buffer is then 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> default_log_dir() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".kivo" / "logs";
}

std::filesystem::path log_directory() { return default_log_dir().value_or(std::filesystem::path(".kivo") / "logs"); }

}  // namespace kivo_sdk::log
