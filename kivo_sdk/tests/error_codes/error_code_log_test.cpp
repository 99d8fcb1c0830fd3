/*
 * Tests a log that sends a record to the logging facade and, through a bounded queue, to a writer
 * that appends it to a file. Since record does not wait for the file, the tests call flush before
 * they read it. Rotation and competing writers are tested by calling append_line directly, where
 * the lock file is what keeps writers apart.
 */
#include "kivo_sdk/error_codes/error_code_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kivo_sdk/home/home_env.hpp"
#include "kivo_testing/wait.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::error_codes {
namespace {

using namespace std::chrono_literals;
using ::kivo::log::ScopedCapture;
using kivo_sdk::testing::read_file;
using kivo_sdk::testing::TempDir;

// A final line break adds no empty entry, so the size equals the number of complete lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ErrorCodeLog, PathsUnderTheLogFolder) {
  const auto p = ErrorCodePaths::in("/x/logs");
  EXPECT_EQ(p.log_file, "/x/logs/error_codes.log");
  EXPECT_EQ(p.lock_file, "/x/logs/error_codes.log.lock");
  EXPECT_EQ(p.rotated_file, "/x/logs/error_codes.log.1");
  // Has to be in place before default_paths is called, because that path is derived from the home
  // folder.
  kivo_sdk::home::ScopedHomeEnv home("/home/someone");
  EXPECT_EQ(default_paths().log_file, "/home/someone/.kivo/logs/error_codes.log");
}

TEST(ErrorCodeLog, RecordsGoToTheFacadeAndToTheFile) {
  ScopedCapture cap(::kivo::log::Level::Info);
  TempDir dir;
  auto log = ErrorCodeLog::start(ErrorCodePaths::in(dir / "logs"));
  ASSERT_TRUE(log);
  // The first argument picks the facade target: false gives kTarget, true gives kFileOnlyTarget.
  // The file receives the line either way.
  log->record(false, Level::Info, "SN0001 error-code stream attached power_on_s=120");
  log->record(true, Level::Error, "SN0001 EMF_RX_THUMB state=active");
  log->record(true, Level::Debug, "above the level");
  ASSERT_TRUE(log->flush(30s));

  EXPECT_TRUE(cap->contains(Level::Info, kTarget, "SN0001 error-code stream attached power_on_s=120"));
  EXPECT_TRUE(cap->contains(Level::Error, kFileOnlyTarget, "SN0001 EMF_RX_THUMB state=active"));
  EXPECT_EQ(cap->lines().size(), 2u);  // the debug record reaches no facade output

  const auto lines = lines_of(read_file(dir / "logs" / "error_codes.log"));
  ASSERT_EQ(lines.size(), 3u);
  // The start of the line holds the time of writing, so just the end is compared. Level names are
  // padded to five characters, hence two spaces after INFO and one after ERROR.
  EXPECT_TRUE(lines[0].ends_with(" INFO  kivo_sdk] SN0001 error-code stream attached power_on_s=120"));
  EXPECT_TRUE(lines[1].ends_with(" ERROR kivo_sdk] SN0001 EMF_RX_THUMB state=active"));
  EXPECT_TRUE(lines[2].ends_with(" DEBUG kivo_sdk] above the level"));
  EXPECT_EQ(lines[0].front(), '[');
}

TEST(ErrorCodeLog, TerminalLinesGoToTheTerminalOnly) {
  ScopedCapture cap(::kivo::log::Level::Info);
  // The capture stops at Info, so of these three the Debug line must not arrive.
  const std::pair<Level, std::string> lines[] = {{Level::Error, "a"}, {Level::Info, "b"}, {Level::Debug, "c"}};
  terminal_lines(lines);
  ASSERT_EQ(cap->lines().size(), 2u);
  EXPECT_TRUE(cap->contains(Level::Error, kTerminalOnlyTarget, "a"));
  EXPECT_TRUE(cap->contains(Level::Info, kTerminalOnlyTarget, "b"));
}

TEST(ErrorCodeLog, RotatesBeforeALineWouldPassTheLimit) {
  TempDir dir;
  const auto paths = ErrorCodePaths::in(dir.path());
  const std::string line = "[2026-03-01T08:15:30 INFO  kivo_sdk] x\n";
  // A sparse file just short of the limit.
  {
    kivo_sdk::testing::write_file(paths.log_file, "");
    // Leaves room for exactly one more line, so the first append ends on the limit and the second
    // would pass it. Growing the file this way avoids writing the filler.
    std::filesystem::resize_file(paths.log_file, kRotationLimit - line.size());
    kivo_sdk::testing::write_file(paths.rotated_file, "old generation\n");
  }
  append_line(paths, line);
  EXPECT_EQ(std::filesystem::file_size(paths.log_file), kRotationLimit);  // exactly at the limit: kept
  EXPECT_EQ(read_file(paths.rotated_file), "old generation\n");
  // The full file takes the place of the old generation, so one rotated file is kept, and the new
  // line starts an empty log.
  append_line(paths, line);
  EXPECT_EQ(std::filesystem::file_size(paths.rotated_file), kRotationLimit);  // replaced
  EXPECT_EQ(read_file(paths.log_file), line);
}

TEST(ErrorCodeLog, AFullQueueLosesTheLineFromTheFileOnly) {
  ScopedCapture cap(::kivo::log::Level::Info);
  TempDir dir;
  const auto paths = ErrorCodePaths::in(dir.path());
  // Holding the lock stalls the writer inside its first line.
  const int lock = ::open(paths.lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(lock, 0);
  // A flock lock belongs to the open file description, so it also shuts out a writer in this same
  // process that opens the lock file itself.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto log = ErrorCodeLog::start(paths);
  ASSERT_TRUE(log);
  log->record(false, Level::Info, "held");
  // The writer takes "held" off the queue and waits for the lock.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return log->sender().queued() == 0; }, 30s));
  // With "held" already taken off, the queue is empty and takes exactly kQueueCapacity lines. The
  // next record finds it full and returns without waiting, yet still reaches the facade.
  for (std::size_t i = 1; i <= kQueueCapacity; ++i) log->record(false, Level::Info, fmt::format("n{}", i));
  log->record(false, Level::Info, "lost");
  EXPECT_TRUE(cap->contains(Level::Info, kTarget, "lost"));
  ::flock(lock, LOCK_UN);
  ::close(lock);
  // Must come after the lock is released, since the writer cannot get past "held" before that.
  ASSERT_TRUE(log->flush(30s));
  const std::string file = read_file(paths.log_file);
  EXPECT_EQ(lines_of(file).size(), 1 + kQueueCapacity);
  EXPECT_EQ(file.find("lost"), std::string::npos);
  EXPECT_NE(file.find("] n256\n"), std::string::npos);
}

TEST(ErrorCodeLog, AFlushIsAcknowledgedAfterTheLinesBeforeIt) {
  TempDir dir;
  auto log = ErrorCodeLog::start(ErrorCodePaths::in(dir.path()));
  ASSERT_TRUE(log);
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 10; ++i) log->record(true, Level::Warn, fmt::format("r{} l{}", round, i));
    ASSERT_TRUE(log->flush(30s));
    // The file is never cleared between rounds, so round 3 must find 30 lines. A flush answered
    // ahead of the queued lines would show up as a smaller count.
    EXPECT_EQ(lines_of(read_file(dir / "error_codes.log")).size(), 10u * static_cast<std::size_t>(round));
  }
}

TEST(ErrorCodeLog, TwoWritersLeaveWholeLinesAcrossRotations) {
  TempDir dir;
  const auto paths = ErrorCodePaths::in(dir.path());
  // Small enough for many rotations: 3000 lines of at least 42 bytes come to over 126000 bytes,
  // more than seven times the limit.
  constexpr std::uint64_t kLimit = 16 * 1024;
  const auto writer = [&](char tag) {
    for (int i = 0; i < 1500; ++i) {
      append_line(paths,
                  fmt::format("[2026-03-01T08:15:30 INFO  kivo_sdk] {} {} {}\n", tag, i,
                              std::string(static_cast<std::size_t>(i % 40), tag)),
                  kLimit);
    }
  };
  std::thread a(writer, 'A');
  std::thread b(writer, 'B');
  a.join();
  b.join();
  // Older generations have been overwritten by now, so the test checks that the surviving lines
  // are whole and does not count them.
  for (const auto& p : {paths.log_file, paths.rotated_file}) {
    const std::string text = read_file(p);
    EXPECT_LE(text.size(), kLimit);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (const auto& l : lines_of(text)) {
      ASSERT_TRUE(l.starts_with("[2026-03-01T08:15:30 INFO  kivo_sdk] ")) << l;
      // The fixed prefix is 37 characters long, so the tag is at index 37 and the number starts at
      // 39, after a space.
      const char tag = l[37];
      int i = -1;
      ASSERT_EQ(std::sscanf(l.c_str() + 39, "%d", &i), 1) << l;
      // Rebuilds the line from its tag and number; i = 83 must be followed by 83 % 40 = 3 tag
      // letters. A line cut short or mixed with the other thread's text would differ.
      EXPECT_EQ(l, fmt::format("[2026-03-01T08:15:30 INFO  kivo_sdk] {} {} {}", tag, i,
                               std::string(static_cast<std::size_t>(i % 40), tag)));
    }
  }
}

}  // namespace
}  // namespace kivo_sdk::error_codes
