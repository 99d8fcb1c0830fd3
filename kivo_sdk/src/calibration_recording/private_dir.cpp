/*
 * Creates and checks the owner-only directories and files of a recording, and makes new directory
 * entries durable. Failed system calls come back as Io errors built from errno, so errno is copied
 * before another call can change it.
 */
#include "kivo_sdk/calibration_recording/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kivo_core/file_ops.hpp"

namespace kivo_sdk::calibration_recording {

RecordingResult check_real_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory is refused here.
  if (::lstat(dir.c_str(), &st) != 0) return kivo::err(io_error(errno));
  if (!S_ISDIR(st.st_mode)) {
    return kivo::err(CalibrationRecordingError::Io{fmt::format("{} is not a real directory", dir.string())});
  }
  if (::chmod(dir.c_str(), 0700) != 0) return kivo::err(io_error(errno));
  return kivo::Unit{};
}

// Parents may be symlinks and keep their mode if they exist; only the last directory must be real
// and is set to 0700.
RecordingResult ensure_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    const int error = errno;
    struct stat st {};
    // An existing parent the user may not write to (EACCES) is fine.
    if (::stat(built.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kivo::err(io_error(error));
  }
  return check_real_dir(dir);
}

RecordingResult sync_parent_dir(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) {
    return kivo::err(CalibrationRecordingError::Io{fmt::format("{} has no parent directory", path.string())});
  }
  // Syncing a file does not make its name durable; that takes an fsync of the directory holding
  // it.
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kivo::err(io_error(errno));
  const int synced = kivo_core::file_ops().fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return kivo::err(io_error(error));
  return kivo::Unit{};
}

// Fails with EEXIST if the name is taken, even by a symlink. The caller owns the returned
// descriptor.
kivo::Result<int, CalibrationRecordingError> create_exclusive(const std::filesystem::path& path) {
  const int fd = kivo_core::file_ops().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kivo::err(io_error(errno));
  return fd;
}

void remove_quietly(const std::filesystem::path& path) { (void)kivo_core::file_ops().unlink(path.c_str()); }

}  // namespace kivo_sdk::calibration_recording
