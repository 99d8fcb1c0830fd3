// Shared helpers of the storage tests: a private HOME for each test and a
// file-operations fake that fails a chosen call.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/files/file_ops.hpp"
#include "kivo_sdk/home/home_env.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_sdk::testing {

namespace fs = std::filesystem;

// A fresh directory the SDK takes as its home directory while it lives (in
// place of $HOME, which stays as it is); removed afterwards.
class TempHome {
 public:
  TempHome() : dir_("kivo_sdk_home_"), home_(dir_.path().string()) {}

  const fs::path& path() const { return dir_.path(); }
  fs::path sdk() const { return path() / ".kivo" / "sdk"; }
  fs::path users() const { return sdk() / "users"; }

 private:
  kivo_testing::TempDir dir_;
  ScopedHomeEnv home_;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Files in `dir` (not recursive) whose name ends with ".tmp".
inline std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= 4 && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

enum class FileCall { Open, Write, Fsync, Close, Rename, Unlink };

inline const char* file_call_name(FileCall c) {
  switch (c) {
    case FileCall::Open: return "open";
    case FileCall::Write: return "write";
    case FileCall::Fsync: return "fsync";
    case FileCall::Close: return "close";
    case FileCall::Rename: return "rename";
    case FileCall::Unlink: return "unlink";
  }
  return "?";
}

// Passes every call to the real ones except the `nth` (from 1) call of kind
// `fail`, which fails with `error` without doing anything; a failing write
// first writes half of its bytes, as a short write cut off by a full disk.
class FaultyFileOps final : public FileOps {
 public:
  FaultyFileOps(FileCall fail, int nth = 1, int error = EIO) : fail_(fail), nth_(nth), error_(error) {}

  int open(const char* path, int flags, mode_t mode) override {
    if (hit(FileCall::Open)) return refuse();
    return real().open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (hit(FileCall::Write)) {
      if (size > 1) real().write(fd, data, size / 2);
      return refuse();
    }
    return real().write(fd, data, size);
  }
  int fsync(int fd) override { return hit(FileCall::Fsync) ? refuse() : real().fsync(fd); }
  int close(int fd) override {
    if (hit(FileCall::Close)) {
      real().close(fd);
      return refuse();
    }
    return real().close(fd);
  }
  int rename(const char* from, const char* to) override {
    return hit(FileCall::Rename) ? refuse() : real().rename(from, to);
  }
  int unlink(const char* path) override { return hit(FileCall::Unlink) ? refuse() : real().unlink(path); }

  bool fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  static FileOps& real() { return posix_file_ops(); }
  bool hit(FileCall c) {
    std::lock_guard lk(mu_);
    if (c != fail_ || fired_) return false;
    if (++seen_ < nth_) return false;
    fired_ = true;
    return true;
  }
  int refuse() {
    errno = error_;
    return -1;
  }

  FileCall fail_;
  int nth_;
  int error_;
  mutable std::mutex mu_;
  int seen_ = 0;
  bool fired_ = false;
};

inline std::string io_error_text() { return std::error_code(EIO, std::generic_category()).message(); }

}  // namespace kivo_sdk::testing
