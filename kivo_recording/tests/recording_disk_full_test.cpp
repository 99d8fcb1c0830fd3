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
constexpr const char* kMountOptions = "size=200k,mode=0700";
constexpr std::uint64_t kChunkBytes = 128 * 1024;
constexpr std::size_t kMessageBytes = 1000;
// A chunk closed by its size, then under 100 KB more: less than a chunk, so
// closed by its age, and more than the 70 KB the disk has left.
constexpr std::size_t kFirstMessages = 130;
constexpr std::size_t kSecondMessages = 96;
// The encoder's tick and the test thread's wake-up, beyond the chunk age.
constexpr std::chrono::milliseconds kScheduling{500};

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

// One chunk closed by its size fits the disk; the next, which does not, is
// closed by its age: its failed write is in the status within a chunk
// period, without a further message or a stop; it is logged once, nothing
// more is written, the stop reports it, and the file holds the messages of
// the first chunk.
TEST(RecordingDiskFull, AFullDiskIsReportedWithinAChunkPeriodLoggedOnceAndLeavesAReadableFile) {
  if (!kivo_testing::in_child_with_env({})) {
    if (const std::string refused = private_tmpfs_refused(); !refused.empty())
      GTEST_SKIP() << "the kernel refuses an unprivileged user and mount namespace with a tmpfs: " << refused;
    return;
  }
  kivo_testing::TempDir work("kivo_disk_full_");
  const std::filesystem::path mount = work.path() / "small";
  std::filesystem::create_directory(mount);
  const int mounted = mount_private_tmpfs(mount);
  ASSERT_EQ(mounted, 0) << std::strerror(mounted);
  struct Unmount {
    std::filesystem::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mount};

  kivo::log::ScopedCapture capture(Level::Warn);
  const std::string text = "MCAP write error: failed to write MCAP output: No space left on device (os error 28)";
  const std::filesystem::path target = mount / "rec.mcap";
  std::filesystem::path staged;
  {
    EncoderRig rig({.compression = RecordingCompression::None, .chunk_size = kChunkBytes, .path = target});
    rig.start();
    // Log times of now: no channel looks stalled.
    std::uint64_t t = rig.clock().wall_ns();
    const auto staged_files = testing::staged_files(target);
    ASSERT_EQ(staged_files.size(), 1u);
    staged = staged_files[0];
    for (std::size_t i = 0; i < kFirstMessages; ++i) rig.send(rig.ids()[0], t++, {}, {}, kMessageBytes);
    ASSERT_TRUE(kivo_testing::wait_until([&] { return std::filesystem::file_size(staged) > kChunkBytes; }));
    ASSERT_GT(free_bytes(mount), kSecondMessages * kMessageBytes / 2);

    for (std::size_t i = 0; i < kSecondMessages; ++i) rig.send(rig.ids()[0], t++, {}, {}, kMessageBytes);
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(kivo_testing::wait_until([&] { return !rig.status().borrow().error.empty(); }));
    EXPECT_LE(std::chrono::steady_clock::now() - sent_at, kChunkAgeLimit + kScheduling);
    EXPECT_EQ(rig.status().borrow().error, text);
    EXPECT_LT(free_bytes(mount), kMessageBytes);
    auto alert = rig.alerts().try_recv();
    ASSERT_TRUE(alert.ok());
    EXPECT_EQ(alert->metric, "output_error");
    EXPECT_EQ(alert->message, text);

    for (int i = 0; i < 100; ++i) rig.send(rig.ids()[1], t++, {}, {}, kMessageBytes);
    const auto summary = rig.stop();
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error().to_string(), "MCAP finish error: " + text);
  }
  EXPECT_EQ(capture->count_containing(Level::Error, kTarget, ""), 1u);
  EXPECT_EQ(capture->count_containing(Level::Error, kTarget, "recording output failed, nothing more is written"), 1u);

  // The output path was never written; the staged file reads to its last
  // closed chunk.
  EXPECT_FALSE(std::filesystem::exists(target));
  const auto report = kivo_testing::read_mcap(staged, kivo_testing::McapPasses::Stream);
  ASSERT_EQ(report.exit_status, 0) << report.json.dump();
  const auto& messages = report.json["stream"]["messages"];
  EXPECT_GE(messages.size(), kChunkBytes / (kMessageBytes + 64));
  EXPECT_LT(messages.size(), kFirstMessages);
}

}  // namespace disk_full_test
}  // namespace kivo_recording
