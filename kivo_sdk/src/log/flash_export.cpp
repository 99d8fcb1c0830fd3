/*
 * Gives a finished export file a name that is not in use. first_free_flash_export looks for the
 * lowest free number, and publish_flash_export moves the temporary file there, going on to the
 * next number if the name is taken. The move itself refuses to replace a file, so one that appears
 * between the two steps is not overwritten.
 */
#include "kivo_sdk/log/flash_export.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace kivo_sdk::log {

namespace {

IoError all_taken(std::string_view serial_text, std::string_view time_text) {
  return IoError{std::make_error_code(std::errc::file_exists),
                 fmt::format("flash_{}_{}: all {} candidate file names are taken", serial_text, time_text,
                             kFlashExportCandidates)};
}

IoError errno_error(int e) { return IoError{std::error_code(e, std::generic_category()), {}}; }

// Renames without replacing an existing `to`: 0, or -1 with errno (EEXIST
// when `to` exists). A file system without the no-replace rename gets a hard
// link and the removal of the old name instead, which is as exclusive.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors lead to the fallback; others, EEXIST among them, go back with errno
  // untouched for the caller's test.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

// Numbers start at 1, which has no suffix: "flash_S_T.jsonl", then "flash_S_T-2.jsonl".
std::string flash_export_name(std::string_view serial_text, std::string_view time_text, int k) {
  return k == 1 ? fmt::format("flash_{}_{}.jsonl", serial_text, time_text)
                : fmt::format("flash_{}_{}-{}.jsonl", serial_text, time_text, k);
}

kivo::Result<int, IoError> first_free_flash_export(const std::filesystem::path& dir, std::string_view serial_text,
                                                   std::string_view time_text) {
  for (int k = 1; k <= kFlashExportCandidates; ++k) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
    if (::lstat((dir / flash_export_name(serial_text, time_text, k)).c_str(), &st) == 0) continue;
    if (errno == ENOENT) return k;
    return kivo::err(errno_error(errno));
  }
  return kivo::err(all_taken(serial_text, time_text));
}

kivo::Result<std::filesystem::path, IoError> publish_flash_export(const std::filesystem::path& temp,
                                                                  const std::filesystem::path& dir,
                                                                  std::string_view serial_text,
                                                                  std::string_view time_text, int from_k) {
  for (int k = from_k; k <= kFlashExportCandidates; ++k) {
    std::filesystem::path path = dir / flash_export_name(serial_text, time_text, k);
    if (rename_no_replace(temp, path) == 0) return path;
    // Another number would not help with other errors, so the search ends and the temporary file
    // keeps its name.
    if (errno != EEXIST) return kivo::err(errno_error(errno));
  }
  return kivo::err(all_taken(serial_text, time_text));
}

}  // namespace kivo_sdk::log
