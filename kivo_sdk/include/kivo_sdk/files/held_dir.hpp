// Work directories that say whether their maker is alive. The process that
// makes one holds an flock on the directory itself for as long as it works
// in it; the lock goes with the process however it ends (kill -9 included),
// so a directory of a matching name that nobody holds was left by a process
// that is gone and can be removed. A pid in a name would say less: pids are
// reused, and another pid namespace sees other ones.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_sdk::files {

// A directory made by this process and held while the object lives. The
// lock stays with the directory when it is renamed or swapped into place.
class HeldDir {
 public:
  HeldDir() = default;
  HeldDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  HeldDir(HeldDir&& other) noexcept;
  HeldDir& operator=(HeldDir&& other) noexcept;
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  ~HeldDir();

  // Where it was made.
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Makes the directory `path` (which must not exist; its parent must) with
// `mode` and takes its lock. A directory swept away by another process
// between the two steps is an ENOENT failure: the caller picks a new name.
kivo::Result<HeldDir, std::error_code> make_held_dir(const std::filesystem::path& path, unsigned mode = 0700);

// Removes, with their contents and without following a link, the
// directories directly in `parent` whose names `matches` accepts and that no
// process holds; each one under its lock, so that no maker takes it up
// meanwhile. A link or file of such a name is left alone. Returns the paths
// removed; a directory that could not be removed is left out.
std::vector<std::filesystem::path> remove_unheld_dirs(const std::filesystem::path& parent,
                                                      const std::function<bool(std::string_view name)>& matches);

}  // namespace kivo_sdk::files
