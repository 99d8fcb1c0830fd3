#include "kivo_sdk/log/flash_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace kivo_sdk::log {

kivo::Result<std::filesystem::path, IoError> reserve_flash_export_path(const std::filesystem::path& dir,
                                                                       std::string_view serial_text,
                                                                       std::string_view time_text) {
  for (int k = 1; k <= kFlashExportCandidates; ++k) {
    const std::string name = k == 1 ? fmt::format("flash_{}_{}.jsonl", serial_text, time_text)
                                    : fmt::format("flash_{}_{}-{}.jsonl", serial_text, time_text, k);
    std::filesystem::path path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return kivo::err(IoError{std::error_code(errno, std::generic_category()), {}});
  }
  return kivo::err(IoError{std::make_error_code(std::errc::file_exists),
                           fmt::format("flash_{}_{}: all {} candidate file names are taken", serial_text, time_text,
                                       kFlashExportCandidates)});
}

}  // namespace kivo_sdk::log
