// A file-operations fake for the tests of writers that go through
// kivo_core::file_ops(): it fails one chosen call and passes the others to the
// real ones.
#pragma once

#include <cerrno>
#include <cstddef>
#include <mutex>

#include "kivo_core/file_ops.hpp"

namespace kivo_testing {

using kivo_core::FileOps;
using kivo_core::posix_file_ops;

// The kinds of call; Any counts every call, whatever its kind.
enum class FileCall { Open, Write, Fsync, Close, Rename, Unlink, Exchange, Any };

inline const char* file_call_name(FileCall c) {
  switch (c) {
    case FileCall::Open: return "open";
    case FileCall::Write: return "write";
    case FileCall::Fsync: return "fsync";
    case FileCall::Close: return "close";
    case FileCall::Rename: return "rename";
    case FileCall::Unlink: return "unlink";
    case FileCall::Exchange: return "exchange";
    case FileCall::Any: return "any";
  }
  return "?";
}

// Passes every call to the real ones: the base of fakes that change a few.
class ForwardingFileOps : public FileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override { return posix_file_ops().open(path, flags, mode); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return posix_file_ops().write(fd, data, size); }
  int fsync(int fd) override { return posix_file_ops().fsync(fd); }
  int close(int fd) override { return posix_file_ops().close(fd); }
  int rename(const char* from, const char* to) override { return posix_file_ops().rename(from, to); }
  int unlink(const char* path) override { return posix_file_ops().unlink(path); }
  int exchange(const char* a, const char* b) override { return posix_file_ops().exchange(a, b); }
};

// Passes every call to the real ones except the `nth` (from 1) call of kind
// `fail` (of any kind for FileCall::Any), which fails with `error` without doing anything; a failing write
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
  int exchange(const char* a, const char* b) override {
    return hit(FileCall::Exchange) ? refuse() : real().exchange(a, b);
  }

  bool fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }
  // Calls of the counted kind seen so far (the failing one included).
  int seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  static FileOps& real() { return posix_file_ops(); }
  bool hit(FileCall c) {
    std::lock_guard lk(mu_);
    if ((c != fail_ && fail_ != FileCall::Any) || fired_) return false;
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

}  // namespace kivo_testing
