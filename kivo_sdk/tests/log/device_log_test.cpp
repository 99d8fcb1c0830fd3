/*
 * Checks the device log from the bytes of a record up to two processes appending to one file.
 * Frames go in through a DeviceLogFileWriter, through the sender that device_log_writer gives, or
 * straight to a descriptor with append_device_log_record. The file is then read back, and parse
 * splits it into records, failing the test on a partial one. The path travels with each frame, so
 * a writer learns from the frame itself which file to use. Warnings and file openings are checked
 * through captured log lines.
 */
#include "kivo_sdk/log/device_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/log/log_output.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_testing/rerun.hpp"
#include "kivo_testing/wait.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::log {
namespace {

using namespace std::chrono_literals;
using ::kivo::log::Level;
using ::kivo::log::ScopedCapture;
using kivo_sdk::testing::read_file;
using kivo_sdk::testing::TempDir;
constexpr std::string_view kTarget = log_target::kLogFileWriterTarget;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Takes the timestamp before the data, whereas the struct itself is ordered path, data, timestamp.
DeviceLogFrame frame(const std::filesystem::path& path, std::uint64_t ts, std::vector<std::uint8_t> data) {
  return {path, std::move(data), ts};
}

struct Record {
  std::uint64_t timestamp;
  std::string data;
};

// Every record of a device log file; fails the test when the file does not
// parse to its last byte.
std::vector<Record> parse(const std::string& file) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (at < file.size()) {
    if (file.size() - at < kDeviceLogHeaderSize) {
      ADD_FAILURE() << "truncated header at " << at;
      return out;
    }
    std::uint64_t ts = 0;
    // The timestamp is little-endian, so the loop starts at the highest byte, 7. Bytes e8 03
    // followed by zeros give 0x03e8, which is 1000.
    for (int i = 7; i >= 0; --i) ts = (ts << 8) | static_cast<std::uint8_t>(file[at + static_cast<std::size_t>(i)]);
    // The length is two little-endian bytes after the timestamp. The casts matter: where char is
    // signed, a byte of 0x80 or more would otherwise turn negative and spoil the result.
    const std::size_t n = static_cast<std::uint8_t>(file[at + 8]) | (static_cast<std::uint8_t>(file[at + 9]) << 8);
    // The header check above guarantees that this subtraction cannot wrap below zero.
    if (file.size() - at - kDeviceLogHeaderSize < n) {
      ADD_FAILURE() << "truncated data at " << at;
      return out;
    }
    out.push_back({ts, file.substr(at + kDeviceLogHeaderSize, n)});
    at += kDeviceLogHeaderSize + n;
  }
  return out;
}

TEST(DeviceLogFile, RecordBytes) {
  TempDir dir;
  const auto path = dir / "device_2026-03-01.bin";
  {
    DeviceLogFileWriter w;
    w.write(frame(path, 1000, bytes("AB")));
    w.write(frame(path, 2000, {}));
  }
  // The explicit length is needed because the text contains zero bytes, at which a plain literal
  // would be cut. It is 10 + 2 for the first record and 10 + 0 for the empty one, 22 in total.
  const std::string expected("\xe8\x03\0\0\0\0\0\0\x02\0AB\xd0\x07\0\0\0\0\0\0\0\0", 22);
  EXPECT_EQ(read_file(path), expected);
}

TEST(DeviceLogFile, FramesAboveTheLengthLimitAreRefused) {
  ScopedCapture cap(Level::Trace);
  TempDir dir;
  const auto path = dir / "d.bin";
  DeviceLogFileWriter w;
  // 65535 is the largest length that two bytes can hold; 65536 would be stored as 0, and a reader
  // would lose its place in the file.
  w.write(frame(path, 1, std::vector<std::uint8_t>(65535, 0x5A)));
  w.write(frame(path, 2, std::vector<std::uint8_t>(65536, 0x5A)));
  // Shows that the refused frame left nothing behind: a stray header or part of its data would
  // make parse fail or shift this record.
  w.write(frame(path, 3, bytes("z")));
  const auto records = parse(read_file(path));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].data.size(), 65535u);
  EXPECT_EQ(records[1].timestamp, 3u);
  EXPECT_EQ(cap->count_containing(Level::Warn, kTarget, "Failed to write log frame to " + path.string() + ": "), 1u);
  EXPECT_EQ(cap->count_containing(Level::Warn, kTarget, "65536 bytes exceeds the limit of 65535"), 1u);
}

TEST(DeviceLogFile, AnUnopenablePathIsReportedOnceAndRemembered) {
  ScopedCapture cap(Level::Trace);
  TempDir dir;
  kivo_sdk::testing::write_file(dir / "plain", "x");
  const auto a = dir / "plain" / "logs" / "device_2026-03-01.bin";  // parent is a regular file
  const auto b = dir / "logs" / "device_2026-03-02.bin";
  DeviceLogFileWriter w;
  w.write(frame(a, 1, bytes("1")));
  w.write(frame(a, 2, bytes("2")));
  EXPECT_EQ(cap->count_containing(Level::Warn, kTarget, "Failed to open log file " + a.string() + ": "), 1u);
  w.write(frame(b, 3, bytes("3")));  // another path opens normally
  w.write(frame(a, 4, bytes("4")));  // a stays failed after b's success
  // Searched without a path, so the count covers both files: still the single warning from a's
  // first write.
  EXPECT_EQ(cap->count_containing(Level::Warn, kTarget, "Failed to open log file"), 1u);
  EXPECT_TRUE(cap->contains(Level::Debug, kTarget, "Device log file opened: " + b.string()));
  const auto records = parse(read_file(b));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data, "3");
}

TEST(DeviceLogFile, ANewDaysPathSwitchesFiles) {
  // File names carry the local date, so the body runs in a child process whose time zone is fixed
  // to UTC.
  if (!kivo_testing::in_child_with_env({"TZ=UTC0"})) return;
  ScopedCapture cap(Level::Trace);
  TempDir dir;
  // 23:00 on 1 March; two hours later it is 01:00 on 2 March, which gives the second file name.
  const auto day1 = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 23h;
  const auto p1 = device_log_path(dir.path(), day1);
  const auto p2 = device_log_path(dir.path(), day1 + 2h);
  EXPECT_EQ(p1, dir / "device_2026-03-01.bin");
  EXPECT_EQ(p2, dir / "device_2026-03-02.bin");
  DeviceLogFileWriter w;
  w.write(frame(p1, 1, bytes("a")));
  w.write(frame(p2, 2, bytes("b")));
  EXPECT_TRUE(cap->contains(Level::Debug, kTarget, "Device log file opened: " + p2.string()));
  EXPECT_EQ(parse(read_file(p1)).size(), 1u);
  EXPECT_EQ(parse(read_file(p2)).size(), 1u);
}

TEST(DeviceLogFile, TheProcessWriterAppendsOfferedFrames) {
  TempDir dir;
  auto tx = device_log_writer();
  ASSERT_TRUE(tx.has_value());
  const auto path = dir / "device_2026-03-01.bin";
  for (std::uint64_t i = 0; i < 100; ++i) {
    DeviceLogFrame f = frame(path, i, bytes("frame"));
    // A full queue can refuse a frame. f is not moved from, so the same frame is offered again
    // until it is accepted, which keeps the order without gaps.
    ASSERT_TRUE(kivo_testing::wait_until([&] { return tx->try_send(f) == SendStatus::Sent; }, 30s));
  }
  // Sent means accepted, not yet written, so the test waits for the full size: 100 records of 10 +
  // 5 bytes, 1500 in total.
  ASSERT_TRUE(
      kivo_testing::wait_until([&] { return read_file(path).size() == 100 * (kDeviceLogHeaderSize + 5); }, 30s));
  const auto records = parse(read_file(path));
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].timestamp, i);
}

constexpr int kChildRecords = 10000;

// Run by the test below in two child processes at once.
TEST(DeviceLogFile, DISABLED_ChildAppender) {
  const char* path = std::getenv("KIVO_TEST_DEVLOG_FILE");
  const char* tag = std::getenv("KIVO_TEST_DEVLOG_TAG");
  ASSERT_TRUE(path && tag);
  auto opened = open_for_append(path);
  ASSERT_TRUE(opened);
  const int fd = opened.value();
  for (int i = 0; i < kChildRecords; ++i) {
    // The data length varies from record to record, so a header and data torn apart by the other
    // process would show up when the file is parsed.
    const std::string data = fmt::format("{}:{}:{}", tag, i, std::string(static_cast<std::size_t>(i % 97), 'x'));
    ASSERT_TRUE(append_device_log_record(fd, static_cast<std::uint64_t>(i), bytes(data)));
  }
  ::close(fd);
}

TEST(DeviceLogFile, TwoProcessesAppendingLeaveAFileThatParses) {
  TempDir dir;
  const auto path = dir / "device_2026-03-01.bin";
  const std::string child = "DeviceLogFile.DISABLED_ChildAppender";
  {
    // Both children are started before either result is asked for, so that their appends overlap.
    kivo_testing::ChildRun a(child, {"KIVO_TEST_DEVLOG_FILE=" + path.string(), "KIVO_TEST_DEVLOG_TAG=A"});
    kivo_testing::ChildRun b(child, {"KIVO_TEST_DEVLOG_FILE=" + path.string(), "KIVO_TEST_DEVLOG_TAG=B"});
    EXPECT_TRUE(a.passed());
    EXPECT_TRUE(b.passed());
  }
  const auto records = parse(read_file(path));
  ASSERT_EQ(records.size(), 2u * kChildRecords);
  // The next index expected from each child. Their records may interleave in any way, but each
  // child's own must appear in order and without gaps.
  int next[2] = {0, 0};
  for (const auto& r : records) {
    const int who = r.data[0] == 'A' ? 0 : 1;
    ASSERT_EQ(r.timestamp, static_cast<std::uint64_t>(next[who]));
    // Rebuilds the data from the tag and the index: record 100 of A must read "A:100:xxx", since
    // 100 % 97 is 3.
    ASSERT_EQ(r.data, fmt::format("{}:{}:{}", r.data[0], next[who], std::string(r.timestamp % 97, 'x')));
    ++next[who];
  }
}

}  // namespace
}  // namespace kivo_sdk::log
