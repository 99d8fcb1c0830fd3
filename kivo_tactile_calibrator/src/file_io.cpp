/*
 * Reads whole regular files up to a size limit and writes byte buffers completely to a descriptor.
 * Reading checks the path first, then checks the opened descriptor again, because the path may
 * point to something else by then. Each failure names the step it happened in, with the system
 * error where one exists.
 */
#include "kivo_tactile_calibrator/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kivo_core/file_ops.hpp"

namespace kivo_tactile_calibrator {
namespace {

kivo::Err<ReadFailure> fail(ReadStep step, std::error_code ec = {}, std::uint64_t size = 0) {
  return kivo::Err{ReadFailure{step, ec, size}};
}

}  // namespace

// Must be called right after the failed call, before anything else can change errno.
std::error_code last_system_error() noexcept { return {errno, std::generic_category()}; }

kivo::Result<std::vector<std::uint8_t>, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                                       std::uint64_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(ReadStep::Inspect, last_system_error());
  if (!S_ISREG(st.st_mode)) return fail(ReadStep::NotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return fail(ReadStep::TooLarge, {}, static_cast<std::uint64_t>(st.st_size));
  // O_NOFOLLOW refuses a symbolic link put in place since the lstat, and O_NONBLOCK keeps the open
  // from hanging on a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(ReadStep::Open, last_system_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat held {};
  if (::fstat(fd, &held) != 0) return fail(ReadStep::Stat, last_system_error());
  if (!S_ISREG(held.st_mode)) return fail(ReadStep::ChangedType);
  if (static_cast<std::uint64_t>(held.st_size) > limit) return fail(ReadStep::ChangedSize);
  // One byte beyond the limit tells a file that grew after the fstat.
  const std::uint64_t cap = limit + 1;
  // The spare byte lets end of file show without growing: a 10-byte file gets 11 bytes, and the
  // second read returns 0.
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(held.st_size) + 1)));
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() >= cap) break;
      // Reached when the file outgrew its fstat size; growth stops at cap.
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, bytes.size() * 2 + 4096)));
    }
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ReadStep::Read, last_system_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > limit) return fail(ReadStep::Grew);
  bytes.resize(done);
  return bytes;
}

// Continues after short writes and interrupts. On false errno holds the reason, and part of the
// data may already be written.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  kivo_core::FileOps& ops = kivo_core::file_ops();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A zero-byte write sets no errno, and retrying it could loop forever.
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kivo_tactile_calibrator
