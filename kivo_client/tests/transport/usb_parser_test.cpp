#include <gtest/gtest.h>

#include <algorithm>

#include "../link_test_util.hpp"
#include "kivo_client/transport/usb.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::transport {
namespace {

using kivo::log::Level;
using testing::Bytes;
namespace proto = kivo_core::proto;

constexpr std::string_view kTarget = "kivo_client::transport::usb";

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

TEST_F(UsbFrameParserTest, GarbageBeforeAFrameIsDroppedOnce) {
  const Bytes f = frame_with(10);
  p.push(cat({Bytes{0x00, 0x0A, 0xFF, 0x13, 0x11}, f}));
  auto out = p.extract();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, f);
  EXPECT_TRUE(p.buffered().empty());
  EXPECT_TRUE(log->contains(Level::Trace, kTarget, "Discarding 5 bytes before magic"));
  EXPECT_EQ(log->count_containing(Level::Trace, kTarget, "Discarding"), 1u);
  EXPECT_TRUE(log->contains(Level::Trace, kTarget, "Extracted frame: msg_type=0x21, payload_len=10, total=30"));
}

TEST_F(UsbFrameParserTest, FrameIsCutOnceComplete) {
  const Bytes f = frame_with(40);
  p.push(std::span(f).first(10));
  EXPECT_FALSE(p.extract());  // not even a header yet
  p.push(std::span(f).subspan(10, 20));
  EXPECT_FALSE(p.extract());
  EXPECT_TRUE(log->contains(Level::Trace, kTarget, "Waiting for more data: have=30, need=60"));
  p.push(std::span(f).subspan(30));
  auto out = p.extract();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, f);
}

TEST_F(UsbFrameParserTest, TwoFramesInOnePushComeOutOneByOne) {
  const Bytes a = frame_with(3, 1, 7), b = frame_with(0, 1, 8);
  p.push(cat({a, b}));
  auto first = p.extract();
  auto second = p.extract();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, a);
  EXPECT_EQ(*second, b);
  EXPECT_FALSE(p.extract());
}

TEST_F(UsbFrameParserTest, BytesWithoutMagicStayUntilTheOverflowRule) {
  const Bytes noise(1000, 0x42);
  p.push(noise);
  EXPECT_FALSE(p.extract());
  EXPECT_EQ(p.buffered().size(), 1000u);
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(UsbFrameParserTest, OverlongPayloadLengthIsSkippedByteByByte) {
  // A header announcing 1481 payload bytes, then a frame of the largest
  // payload: the header's magic byte is dropped with the warning, the bytes
  // up to the next magic byte go as garbage, and the good frame comes out.
  Bytes bogus = frame_with(0);
  bogus[16] = 1481 & 0xFF;
  bogus[17] = 1481 >> 8;
  bogus.resize(proto::kHeaderLen);
  const Bytes good = frame_with(1480, 0x60);
  p.push(cat({bogus, good}));
  auto out = p.extract();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, good);
  EXPECT_TRUE(log->contains(Level::Warn, kTarget, "Frame too large: 1501 bytes (max=1500), skipping"));
  EXPECT_EQ(log->count_containing(Level::Warn, kTarget, "Frame too large"), 1u);
  EXPECT_TRUE(log->contains(Level::Trace, kTarget, "Discarding 17 bytes before magic"));
}

TEST_F(UsbFrameParserTest, BadVersionIsSkipped) {
  Bytes bad = frame_with(2);
  bad[1] = 0x20;
  const Bytes good = frame_with(2, 9);
  p.push(cat({bad, good}));
  auto out = p.extract();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, good);
  EXPECT_TRUE(log->contains(Level::Trace, kTarget, "Invalid header at position 0: Unsupported protocol version, skipping"));
}

TEST_F(UsbFrameParserTest, CorruptCrcIsDeliveredAsCut) {
  Bytes f = frame_with(5);
  f.back() ^= 0xFF;
  p.push(f);
  auto out = p.extract();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, f);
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
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i % 251);
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<std::uint8_t>(i % 241);
    std::replace(old.begin(), old.end(), std::uint8_t{0x57}, std::uint8_t{0});
    q.push(old);
    log.sink().clear();
    q.push(fresh);
    Bytes expected(old.begin() + static_cast<std::ptrdiff_t>(c.dropped_old), old.end());
    expected.insert(expected.end(), fresh.begin(), fresh.end());
    if (expected.size() > UsbFrameParser::kMaxSize) expected.erase(expected.begin(), expected.end() - UsbFrameParser::kMaxSize);
    EXPECT_EQ(Bytes(q.buffered().begin(), q.buffered().end()), expected);
    const bool warned = log->contains(
        Level::Warn, kTarget,
        fmt::format("Frame parser buffer overflow, discarding old data. buffer={}, new={}", c.buffered, c.incoming));
    EXPECT_EQ(warned, c.buffered + c.incoming > UsbFrameParser::kMaxSize);
  }
}

}  // namespace
}  // namespace kivo_client::transport
