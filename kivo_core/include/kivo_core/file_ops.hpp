// The file-system calls through which user data is written: open, write,
// fsync, close, rename, unlink and the exchange of two names. Writers go through the installed
// `FileOps`, the real POSIX calls unless a test has installed a fake that
// fails a chosen call. Each call follows the POSIX convention: -1 (or a
// negative count) with errno set on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kivo_core {

class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  // Swaps what two existing paths name in one step (renameat2 with
  // RENAME_EXCHANGE), so that a reader sees one or the other at each path,
  // never neither. A file system that cannot swap fails with EINVAL (ENOSYS
  // without the call). Fakes that do not override it get the real call.
  virtual int exchange(const char* a, const char* b);
};

// The real calls.
FileOps& posix_file_ops();

// The calls in use: the installed override, else the real ones.
FileOps& file_ops();

// Installs `ops` for the calls of every thread while it lives; restores the
// previous choice when it goes. For tests.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

}  // namespace kivo_core
