// A recording into a file system that fills up: a tmpfs of a few hundred KiB
// mounted in private user and mount namespaces, so no real disk is filled
// and no privilege is needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "encoder_rig.hpp"
#include "kivo_recording/encoder/mcap_encoder.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/mcap_reader.hpp"
#include "kivo_testing/rerun.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_recording {
namespace disk_full_test {

using kivo::log::Level;
using testing::EncoderRig;

constexpr std::string_view kTarget = "kivo_recording::encoder";
constexpr const char* kMountOptions = "size=256k,mode=0700";
constexpr std::uint64_t kChunkBytes = 32 * 1024;
constexpr std::size_t kMessageBytes = 1000;

bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters new user and mount namespaces (as their root) and mounts a small
// tmpfs on `dir`: 0, or the errno of the step that failed. The calling
// process must have one thread.
int mount_private_tmpfs(const std::filesystem::path& dir) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
  if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
      !write_proc("/proc/self/gid_map", fmt::format("0 {} 1", gid)))
    return errno;
  (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (::mount("kivo-disk-full", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kMountOptions) != 0) return errno;
  return 0;
}

// Whether this kernel lets an unprivileged process do so, tried in a child:
// "" or why not.
std::string private_tmpfs_refused() {
  kivo_testing::TempDir probe("kivo_disk_full_probe_");
  const pid_t pid = ::fork();
  if (pid < 0) return std::strerror(errno);
  if (pid == 0) ::_exit(mount_private_tmpfs(probe.path()));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the probe did not exit";
  return WEXITSTATUS(status) == 0 ? "" : std::strerror(WEXITSTATUS(status));
}

std::uint64_t free_bytes(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return std::uint64_t{st.f_bavail} * st.f_frsize;
}

// Recorded at full speed until the disk is full: the status carries the
// write error within one chunk period of the disk filling up, the failure
// is logged once, nothing more is written, the stop reports the error, and
// the file holds every message of the chunks closed before.
TEST(RecordingDiskFull, AFullDiskIsReportedAtOnceLoggedOnceAndLeavesAReadableFile) {
  if (!kivo_testing::in_child_with_env({})) {
    if (const std::string refused = private_tmpfs_refused(); !refused.empty())
      GTEST_SKIP() << "the kernel refuses an unprivileged user and mount namespace with a tmpfs: " << refused;
    return;
  }
  kivo_testing::TempDir work("kivo_disk_full_");
  const std::filesystem::path mount = work.path() / "small";
  std::filesystem::create_directory(mount);
  ASSERT_EQ(mount_private_tmpfs(mount), 0) << std::strerror(mount_private_tmpfs(mount));
  struct Unmount {
    std::filesystem::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mount};

  kivo::log::ScopedCapture capture(Level::Warn);
  const std::string text = "MCAP write error: failed to write MCAP output: No space left on device (os error 28)";
  std::uint64_t written_before_error = 0;
  {
    EncoderRig rig({.compression = RecordingCompression::None, .chunk_size = kChunkBytes, .path = mount / "rec.mcap"});
    rig.start();
    std::uint64_t t = 1000;
    std::optional<std::chrono::steady_clock::time_point> full_at;
    std::uint64_t sent = 0;
    while (rig.status().borrow().error.empty()) {
      ASSERT_LT(sent, 4000u) << "256 KiB never filled up";
      rig.send(rig.ids()[0], t++, {}, {}, kMessageBytes);
      ++sent;
      // The queue kept short, so the disk fills while this loop watches.
      if (sent % 16 == 0)
        ASSERT_TRUE(kivo_testing::wait_until(
            [&] { return rig.status().borrow().messages_written >= sent || !rig.status().borrow().error.empty(); }));
      if (!full_at && free_bytes(mount) < kMessageBytes) full_at = std::chrono::steady_clock::now();
    }
    const auto reported_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(full_at.has_value()) << "an error before the disk was full: " << rig.status().borrow().error;
    EXPECT_LE(reported_at - *full_at, kChunkAgeLimit);
    EXPECT_EQ(rig.status().borrow().error, text);
    auto alert = rig.alerts().try_recv();
    ASSERT_TRUE(alert.ok());
    EXPECT_EQ(alert->metric, "output_error");
    EXPECT_EQ(alert->message, text);

    written_before_error = rig.status().borrow().messages_written;
    for (int i = 0; i < 100; ++i) rig.send(rig.ids()[1], t++, {}, {}, kMessageBytes);
    const auto summary = rig.stop();
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error().to_string(), "MCAP finish error: " + text);
  }
  EXPECT_EQ(capture->count_containing(Level::Error, kTarget, ""), 1u);
  EXPECT_EQ(capture->count_containing(Level::Error, kTarget, "recording output failed, nothing more is written"), 1u);

  // The output path was never written; what was, is read to its last closed
  // chunk: a few chunks' worth, none of the messages sent after the error.
  EXPECT_FALSE(std::filesystem::exists(mount / "rec.mcap"));
  const auto staged = testing::staged_files(mount / "rec.mcap");
  ASSERT_EQ(staged.size(), 1u);
  const auto report = kivo_testing::read_mcap(staged[0], kivo_testing::McapPasses::Stream);
  ASSERT_EQ(report.exit_status, 0) << report.json.dump();
  const auto& messages = report.json["stream"]["messages"];
  EXPECT_GE(messages.size(), 3 * kChunkBytes / (kMessageBytes + 64));
  EXPECT_LE(messages.size(), written_before_error);
}

}  // namespace disk_full_test
}  // namespace kivo_recording
