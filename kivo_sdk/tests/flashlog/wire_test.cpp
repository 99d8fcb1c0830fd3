/*
 * Checks the flash-log wire types at byte level, then the writer that turns a stream of framed
 * entries into JSON lines. The encoders build most of the input, so a test overwrites one byte or
 * cuts the buffer short to reach a refusal. The writer tests share a fixture: its sink holds the
 * output descriptor, the line count and the write error, and its pending buffer carries an
 * unfinished frame from one call to the next. Chunks must therefore go in stream order with the
 * same buffer.
 */
#include "kivo_sdk/flashlog/wire.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/flashlog/frame_writer.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::flashlog {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FlashLogHead, IsExactlyTwentyBytes) {
  const FlashLogHead head{0x01020304, 2500, 7, 9};
  const auto bytes = head.to_le_bytes();
  // Little-endian puts the low byte of 0x01020304 first. The byte count starts at offset 4, and
  // 2500 is 0x09C4, so that byte is 0xC4.
  EXPECT_EQ(bytes[0], 0x04);
  EXPECT_EQ(bytes[4], 2500 & 0xFF);
  auto back = FlashLogHead::from_le_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->snapshot_id, 0x01020304u);
  EXPECT_EQ(back->byte_count, 2500u);
  // The size must match exactly: 21 bytes are refused just as 19 are, so trailing bytes are not
  // ignored.
  Bytes longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  EXPECT_FALSE(FlashLogHead::from_le_bytes(longer));
  EXPECT_FALSE(FlashLogHead::from_le_bytes(std::span(bytes).first(19)));
}

TEST(FlashLogChunkReply, ReadsTheFourForms) {
  const FlashLogChunkRequest req{5, 1024, 452};
  const Bytes full = encode_full_reply(1, req, Bytes{9, 8});
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    std::uint8_t status;
    bool echo;
    Bytes payload;
    bool legacy;
  };
  // A leading 0 marks the legacy form: its status reads as 1 and the bytes after it are the
  // payload. 253, 254 and 0x7F are accepted as a lone status byte, but a lone 1 is not. A full
  // reply cut to ten bytes is refused rather than read as a shorter form.
  const Case cases[] = {
      {"legacy with bytes", {0, 1, 2}, true, 1, false, {1, 2}, true},
      {"legacy alone", {0}, true, 1, false, {}, true},
      {"short 253", {253}, true, 253, false, {}, false},
      {"short 254", {254}, true, 254, false, {}, false},
      {"short 0x7F", {0x7F}, true, 0x7F, false, {}, false},
      {"full", full, true, 1, true, {9, 8}, false},
      {"full without bytes", encode_full_reply(255, req, {}), true, 255, true, {}, false},
      {"empty", {}, false, 0, false, {}, false},
      {"short 1", {1}, false, 0, false, {}, false},
      {"two bytes", {1, 0}, false, 0, false, {}, false},
      {"ten bytes", Bytes(full.begin(), full.begin() + 10), false, 0, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FlashLogChunkReply::parse(c.bytes);
    ASSERT_EQ(r.has_value(), c.ok);
    // A refused input has no reply to look into, and the assertion above has already matched the
    // refusal against the table.
    if (!r) continue;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->echo.has_value(), c.echo);
    if (c.echo) {
      EXPECT_EQ(*r->echo, req);
    }
    EXPECT_EQ(r->payload, c.payload);
    EXPECT_EQ(r->legacy, c.legacy);
  }
}

TEST(LogEntry, DecodesTheFiveLevelsOnly) {
  for (std::uint8_t level = 0; level <= 5; ++level) {
    // The body is encoded validly and then only its level byte is overwritten, so 5 is refused for
    // the level alone.
    Bytes body = LogEntry{LogLevel::Info, "t", "m"}.encode();
    body[0] = level;
    auto e = LogEntry::decode(body);
    EXPECT_EQ(e.has_value(), level <= 4) << int(level);
  }
  EXPECT_FALSE(LogEntry::decode(Bytes{2, 5, 'a'}));      // text cut short
  EXPECT_FALSE(LogEntry::decode(Bytes{2, 1, 0xFF, 0}));  // not UTF-8
}

TEST(EntryLine, EscapesTextsAsJson) {
  // An entry must stay on one line, so the newline inside the message comes out as a backslash and
  // an n; quotes, backslashes and tabs are escaped too.
  const LogEntry e{LogLevel::Warn, "motor \"a\"", "line one\nline two\\ \t"};
  EXPECT_EQ(format_entry_line(1700000000123, e),
            "{\"timestamp_ms\":1700000000123,\"level\":\"Warn\",\"target\":\"motor \\\"a\\\"\","
            "\"message\":\"line one\\nline two\\\\ \\t\"}\n");
  // Two-byte UTF-8 text passes through unescaped, and an empty target is still written out.
  EXPECT_EQ(format_entry_line(0, LogEntry{LogLevel::Trace, "", "\xC3\xA9"}),
            "{\"timestamp_ms\":0,\"level\":\"Trace\",\"target\":\"\",\"message\":\"\xC3\xA9\"}\n");
}

// Gives each test a new output file behind the sink. TearDown closes fd_, so a test that swaps the
// descriptor must set both fd_ and sink_.fd.
class FrameWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_EXCL refuses an existing file, so written() cannot pick up lines left by something else.
    fd_ = ::open((dir_ / "out.jsonl").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    sink_.fd = fd_;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string written() const { return kivo_sdk::testing::read_file(dir_ / "out.jsonl"); }

  kivo_sdk::testing::TempDir dir_;
  int fd_ = -1;
  FlashLogSink sink_;
  Bytes pending_;
};

TEST_F(FrameWriterTest, AFrameSplitAcrossChunksIsWrittenOnceWhenComplete) {
  Bytes stream = encode_frame(10, LogEntry{LogLevel::Info, "a", "first"}.encode());
  const Bytes second = encode_frame(20, LogEntry{LogLevel::Error, "b", "second"}.encode());
  stream.insert(stream.end(), second.begin(), second.end());
  // Four bytes of the second frame are too few to decode, so the first call writes one line and
  // keeps those four until the rest arrives.
  const std::size_t cut = stream.size() - second.size() + 4;  // inside the second frame's header
  write_flash_log_entries(pending_, std::span(stream).first(cut), sink_);
  EXPECT_EQ(sink_.lines, 1u);
  EXPECT_EQ(pending_.size(), 4u);
  write_flash_log_entries(pending_, std::span(stream).subspan(cut), sink_);
  EXPECT_EQ(sink_.lines, 2u);
  EXPECT_TRUE(pending_.empty());
  EXPECT_EQ(written(),
            "{\"timestamp_ms\":10,\"level\":\"Info\",\"target\":\"a\",\"message\":\"first\"}\n"
            "{\"timestamp_ms\":20,\"level\":\"Error\",\"target\":\"b\",\"message\":\"second\"}\n");
}

TEST_F(FrameWriterTest, ABadBodyIsSkippedWithAWarning) {
  kivo::log::ScopedCapture capture(kivo::log::Level::Trace);
  Bytes bad_body = LogEntry{LogLevel::Info, "a", "x"}.encode();
  // Level 5 makes the body undecodable while the frame around it stays well formed, so the writer
  // can still find the next frame.
  bad_body[0] = 5;
  Bytes stream = encode_frame(77, bad_body);
  const Bytes good = encode_frame(78, LogEntry{LogLevel::Debug, "b", "kept"}.encode());
  stream.insert(stream.end(), good.begin(), good.end());
  write_flash_log_entries(pending_, stream, sink_);
  EXPECT_EQ(sink_.lines, 1u);
  EXPECT_TRUE(capture->contains(kivo::log::Level::Warn, "kivo_sdk::device",
                                "skipping bad flash-log frame at ts=77: malformed head/chunk payload"));
  EXPECT_EQ(written(), "{\"timestamp_ms\":78,\"level\":\"Debug\",\"target\":\"b\",\"message\":\"kept\"}\n");
}

TEST_F(FrameWriterTest, AWriteErrorIsKeptAndNothingCounted) {
  ::close(fd_);
  // This device accepts the open and fails writes with "no space left", which gives a real write
  // error without filling a disk.
  fd_ = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd_, 0);
  sink_.fd = fd_;
  Bytes stream = encode_frame(1, LogEntry{LogLevel::Info, "a", "b"}.encode());
  // Copied first, because inserting a vector's own range into itself could reallocate and
  // invalidate the iterators being read.
  const Bytes again = stream;
  stream.insert(stream.end(), again.begin(), again.end());
  write_flash_log_entries(pending_, stream, sink_);
  ASSERT_TRUE(sink_.write_error);
  EXPECT_EQ(*sink_.write_error, std::errc::no_space_on_device);
  EXPECT_EQ(sink_.lines, 0u);
  // Both frames are used up although nothing was written, so they do not come back at the next
  // call.
  EXPECT_TRUE(pending_.empty());
}

}  // namespace
}  // namespace kivo_sdk::flashlog
