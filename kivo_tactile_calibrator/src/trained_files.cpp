/*
 * Puts trained model files on disk and moves older ones out of the way. stage_artifact writes to a
 * temporary name and renames it when the bytes are complete; back_up_artifacts renames existing
 * files to free names that carry the time. A failed stage is returned as text, while a failed
 * backup is only logged.
 */
#include "kivo_tactile_calibrator/trained_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "kivo_core/file_ops.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_tactile_calibrator/file_io.hpp"
#include "kivo_tactile_calibrator/log_targets.hpp"

namespace kivo_tactile_calibrator {

namespace fs = std::filesystem;

namespace {

// Present as any kind of entry (a link counts: its name is taken).
bool name_taken(const fs::path& p) {
  struct stat st {};
  // A failure other than ENOENT counts as taken, since it doesn't prove that the name is free.
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

kivo::Result<kivo::Unit, std::string> stage_artifact(const fs::path& staged, std::string_view temp_extension,
                                                     std::span<const std::uint8_t> bytes) {
  fs::path temp = staged;
  // Replaces the last extension: contact.npz with .tmp becomes contact.tmp. Files that share a
  // stem therefore need different temporary extensions if they are staged at the same time.
  temp.replace_extension(fs::path(std::string(temp_extension)));
  kivo_core::FileOps& ops = kivo_core::file_ops();
  // O_TRUNC reuses a leftover temporary file, while O_NOFOLLOW makes a link under that name an
  // error.
  const int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return kivo::err(fmt::format("create {}: {}", temp.string(), last_system_error().message()));
  const bool written = write_all(fd, bytes);
  std::error_code ec = written ? std::error_code{} : last_system_error();
  // The descriptor is closed after a failed write too, but the first error is the one reported.
  if (ops.close(fd) != 0 && !ec) ec = last_system_error();
  if (ec) {
    ops.unlink(temp.c_str());
    return kivo::err(fmt::format("write {}: {}", temp.string(), ec.message()));
  }
  if (ops.rename(temp.c_str(), staged.c_str()) != 0) {
    ec = last_system_error();
    ops.unlink(temp.c_str());
    return kivo::err(fmt::format("rename {} → {}: {}", temp.string(), staged.string(), ec.message()));
  }
  return kivo::Unit{};
}

// For contact.npz at second 100 this tries contact.npz.bak.100, then contact.npz.bak.100.1, and so
// on.
fs::path backup_path(const fs::path& dir, std::string_view name, std::uint64_t seconds) {
  fs::path p = dir / fmt::format("{}.bak.{}", name, seconds);
  for (std::uint64_t n = 1; name_taken(p); ++n) p = dir / fmt::format("{}.bak.{}.{}", name, seconds, n);
  return p;
}

void back_up_artifacts(const fs::path& dir, std::uint64_t seconds) {
  // The record moves last: if the run stops halfway, it still stands beside a missing data file,
  // which the loader refuses.
  for (const std::string_view name : {kContactNpz, kContactSafetensors, kContactJson}) {
    const fs::path artifact = dir / name;
    struct stat st {};
    if (::lstat(artifact.c_str(), &st) != 0) continue;
    const fs::path backup = backup_path(dir, name, seconds);
    // A file that can't be moved stays where it is, and the loop goes on with the next.
    if (kivo_core::file_ops().rename(artifact.c_str(), backup.c_str()) != 0)
      KIVO_WARN(log_target::kTrain, "tactile train: backup {} -> {} failed: {}", artifact.string(), backup.string(),
                last_system_error().message());
  }
}

std::uint64_t unix_seconds_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping around.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace kivo_tactile_calibrator
