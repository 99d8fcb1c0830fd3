/*
 * Routes file system calls through one replaceable object. Callers fetch it with file_ops(), which
 * gives the plain POSIX calls unless a ScopedFileOps has put another object in place for the whole
 * process.
 */
#include "kivo_core/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace kivo_core {
namespace {

class PosixFileOps final : public FileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags | O_CLOEXEC, mode); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int rename(const char* from, const char* to) override { return std::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
};

std::atomic<FileOps*> g_override{nullptr};

}  // namespace

int FileOps::exchange(const char* a, const char* b) { return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE); }

FileOps& posix_file_ops() {
  // Never destroyed: the threads that finish recordings and telemetry files
  // at process exit write through it after static destructors have run.
  static PosixFileOps* const ops = new PosixFileOps;
  return *ops;
}

FileOps& file_ops() {
  // Acquire pairs with the release in ScopedFileOps, so a thread that sees the new pointer also
  // sees the object fully built.
  FileOps* o = g_override.load(std::memory_order_acquire);
  return o ? *o : posix_file_ops();
}

// Each scope restores the pointer it found, so nested scopes must end in reverse order, and ops
// must outlive its scope.
ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(g_override.exchange(&ops, std::memory_order_acq_rel)) {}

ScopedFileOps::~ScopedFileOps() { g_override.store(previous_, std::memory_order_release); }

}  // namespace kivo_core
