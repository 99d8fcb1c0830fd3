/*
 * Feeds hand-made byte strings to the USB frame parser and checks what comes out of it, what stays
 * buffered and what it logs. Bytes enter through push() and whole frames leave through repeated
 * extract() calls, while buffered() exposes what is left between the two. Frames come from one
 * encoder helper, so each case only damages, splits or joins valid frames. Log text counts as part
 * of the behaviour here: captures run at Trace level and several cases compare exact wording, so
 * rewording a parser message breaks them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/transport/usb.hpp"
#include "kivo_rt/log.hpp"
#include "link_test_util.hpp"

namespace kivo_client::transport {
namespace {

using kivo::log::Level;
using testing::Bytes;
namespace proto = kivo_core::proto;

// Encoding adds 20 bytes to the payload, so frame_with(10) is 30 bytes long; the totals in the
// expected log lines below rest on this.
Bytes frame_with(std::size_t payload_len, std::uint8_t first = 1, std::uint32_t seq = 1) {
  return testing::encode_frame(proto::msg::kGetResp, testing::filled(payload_len, first), seq);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class UsbFrameParserTest : public ::testing::Test {
 protected:
  UsbFrameParser p;
  kivo::log::ScopedCapture log{Level::Trace};
};

// One push, then every frame the parser cuts from it, and the lines it
// writes on the way (each exactly once).
TEST(UsbFrameParser, CutsFramesOutOfOnePush) {
  struct Line {
    Level level;
    std::string text;
  };
  struct Case {
    const char* name;
    Bytes pushed;
    std::vector<Bytes> frames;
    std::vector<Line> lines;
  };
  const Bytes f = frame_with(10);
  const Bytes a = frame_with(3, 1, 7), b = frame_with(0, 1, 8);
  Bytes bad_version = frame_with(2);
  // The second byte carries the protocol version. This frame is 22 bytes long: the parser skips
  // its magic byte, then drops the other 21 as garbage, hence the "Discarding 21 bytes" expected
  // below.
  bad_version[1] = 0x20;
  const Bytes after_bad_version = frame_with(2, 9);
  Bytes bad_crc = frame_with(5);
  // Damages only the checksum. The parser cuts by length and does not verify the CRC, so the frame
  // must come out unchanged with nothing discarded.
  bad_crc.back() ^= 0xFF;
  // A header announcing 1481 payload bytes, then a frame of the largest
  // payload: the header's magic byte is dropped with the warning, the bytes
  // up to the next magic byte go as garbage, and the good frame comes out.
  Bytes overlong = frame_with(0);
  // The payload length is little-endian at bytes 16 and 17: 1481 is 0x05C9, stored as C9 05. With
  // the 20 bytes of framing that makes 1501, one over the limit of 1500.
  overlong[16] = 1481 & 0xFF;
  overlong[17] = 1481 >> 8;
  overlong.resize(proto::kHeaderLen);
  const Bytes largest = frame_with(1480, 0x60);

  const Case cases[] = {
      {"garbage before a frame is dropped once",
       cat({Bytes{0x00, 0x0A, 0xFF, 0x13, 0x11}, f}),
       {f},
       {{Level::Trace, "Discarding 5 bytes before magic"},
        {Level::Trace, "Extracted frame: msg_type=0x21, payload_len=10, total=30"}}},
      {"two frames in one push come out one by one", cat({a, b}), {a, b}, {}},
      {"a bad version is skipped",
       cat({bad_version, after_bad_version}),
       {after_bad_version},
       {{Level::Trace, "Invalid header at position 0: Unsupported protocol version, skipping"},
        {Level::Trace, "Discarding 21 bytes before magic"}}},
      {"a corrupt CRC is delivered as cut", bad_crc, {bad_crc}, {}},
      {"an overlong payload length is skipped byte by byte",
       cat({overlong, largest}),
       {largest},
       {{Level::Warn, "Frame too large: 1501 bytes (max=1500), skipping"},
        {Level::Trace, "Discarding 17 bytes before magic"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture and a parser per case, so that the exact counts below start from zero.
    kivo::log::ScopedCapture log(Level::Trace);
    UsbFrameParser p;
    p.push(c.pushed);
    std::vector<Bytes> cut;
    while (auto out = p.extract()) cut.push_back(std::move(*out));
    EXPECT_EQ(cut, c.frames);
    EXPECT_TRUE(p.buffered().empty());
    for (const auto& line : c.lines)
      EXPECT_EQ(log->count_containing(line.level, log_target::kTransportUsb, line.text), 1u) << line.text;
    // Also counts the "Discarding" lines in total, so a case that lists none proves that nothing
    // was dropped, and garbage reported in several pieces would fail.
    const auto discards =
        std::count_if(c.lines.begin(), c.lines.end(), [](const Line& l) { return l.text.starts_with("Discarding"); });
    EXPECT_EQ(log->count_containing(Level::Trace, log_target::kTransportUsb, "Discarding"),
              static_cast<std::size_t>(discards));
  }
}

TEST_F(UsbFrameParserTest, FrameIsCutOnceComplete) {
  // 40 payload bytes make a 60-byte frame, pushed as 10, 20 and 30 bytes. The second push
  // completes the header, so only then can the parser tell how many bytes it needs.
  const Bytes f = frame_with(40);
  p.push(std::span(f).first(10));
  EXPECT_FALSE(p.extract());  // not even a header yet
  p.push(std::span(f).subspan(10, 20));
  EXPECT_FALSE(p.extract());
  EXPECT_TRUE(log->contains(Level::Trace, log_target::kTransportUsb, "Waiting for more data: have=30, need=60"));
  p.push(std::span(f).subspan(30));
  auto out = p.extract();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, f);
}

TEST_F(UsbFrameParserTest, BytesWithoutMagicStayUntilTheOverflowRule) {
  const Bytes noise(1000, 0x42);
  p.push(noise);
  EXPECT_FALSE(p.extract());
  EXPECT_EQ(p.buffered().size(), 1000u);
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(UsbFrameParserTest, OverflowDropsTheOldestBytes) {
  struct Case {
    std::size_t buffered, incoming, dropped_old;
  };
  // 65000 + 1000 drops 464 old bytes; exactly 65536 fits; more than the
  // limit in one read keeps only its last 65536 bytes.
  const Case cases[] = {{65000, 1000, 464}, {65000, 536, 0}, {100, 70000, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.buffered << " + " << c.incoming);
    UsbFrameParser q;
    Bytes old(c.buffered), fresh(c.incoming);
    // Values vary with the position, and the two patterns have different periods, so dropping the
    // wrong bytes or joining the parts in the wrong order shows up in the comparison.
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i % 251);
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<std::uint8_t>(i % 241);
    std::replace(old.begin(), old.end(), std::uint8_t{0x57}, std::uint8_t{0});
    q.push(old);
    log.sink().clear();
    q.push(fresh);
    Bytes expected(old.begin() + static_cast<std::ptrdiff_t>(c.dropped_old), old.end());
    expected.insert(expected.end(), fresh.begin(), fresh.end());
    // Reached only by the 70000-byte read: after all 100 old bytes are gone, the first 4464 new
    // ones must go too.
    if (expected.size() > UsbFrameParser::kMaxSize)
      expected.erase(expected.begin(), expected.end() - UsbFrameParser::kMaxSize);
    EXPECT_EQ(Bytes(q.buffered().begin(), q.buffered().end()), expected);
    const bool warned = log->contains(
        Level::Warn, log_target::kTransportUsb,
        fmt::format("Frame parser buffer overflow, discarding old data. buffer={}, new={}", c.buffered, c.incoming));
    EXPECT_EQ(warned, c.buffered + c.incoming > UsbFrameParser::kMaxSize);
  }
}

}  // namespace
}  // namespace kivo_client::transport
