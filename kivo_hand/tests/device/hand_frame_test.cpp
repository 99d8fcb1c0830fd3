/*
 * Pins down the byte layout of a hand frame from both sides. Encoding is checked against literal
 * frames and a table of sizes, up to the largest payload that one frame takes. Decoding is looser:
 * it returns a view of everything after the eight header bytes, padding included, so the round
 * trip compares just the leading bytes.
 */
#include "kivo_hand/frame/hand_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kivo_testing/hex.hpp"

namespace kivo_hand {
namespace {

using kivo_testing::hex;

// A failed encode is reported here and yields an empty vector, so the caller's comparison fails
// without reading a missing frame.
std::vector<std::uint8_t> encoded(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  auto frame = HandFrame::encode(type, payload);
  EXPECT_TRUE(frame.ok()) << frame.error().to_string();
  return frame.ok() ? *frame : std::vector<std::uint8_t>{};
}

TEST(HandFrameTest, EncodesHeaderPayloadAndPadding) {
  EXPECT_EQ(encoded(HandFrame::kTypeSdo, {}), hex("AA 55 00 A0 00 A0 21 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(encoded(HandFrame::kTypeSdo, hex("30 20 01 03")), hex("AA 55 00 A0 00 A0 21 00 30 20 01 03 00 00 00 00"));
  EXPECT_EQ(encoded(HandFrame::kTypePdo, hex("01 02")), hex("AA 55 00 A0 00 A0 11 00 01 02 00 00 00 00 00 00"));
}

TEST(HandFrameTest, SizeLeavesTwoZeroBytesAfterThePayload) {
  struct Case {
    std::size_t payload;
    std::size_t total;
    std::uint8_t block_low;
  };
  // The total is 8 header bytes, the payload and 2 zero bytes, rounded up to a multiple of 16: 6
  // gives 16, while 7 needs 17 and gives 32. The block byte grows by 4 for each further 16 bytes,
  // so 96 bytes give 5 * 4 = 0x14.
  const Case cases[] = {{0, 16, 0x00},  {6, 16, 0x00},  {7, 32, 0x04},    {22, 32, 0x04},
                        {23, 48, 0x08}, {86, 96, 0x14}, {500, 512, 0x7C}, {502, 512, 0x7C}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::vector<std::uint8_t> payload(c.payload, 0x5A);
    const auto frame = encoded(HandFrame::kTypeSdo, payload);
    ASSERT_EQ(frame.size(), c.total);
    EXPECT_EQ(HandFrame::encoded_size(c.payload), c.total);
    EXPECT_EQ(frame[4], c.block_low);
    EXPECT_EQ(frame[5], 0xA0);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 8));
    EXPECT_GE(c.total - 8 - c.payload, 2u);
    for (std::size_t i = 8 + c.payload; i < frame.size(); ++i) EXPECT_EQ(frame[i], 0) << i;
  }
}

TEST(HandFrameTest, RefusesAPayloadAboveOneFrame) {
  // 503 + 8 + 2 is 513, one byte more than the largest frame of 512.
  const std::vector<std::uint8_t> payload(503, 0x30);
  const auto frame = HandFrame::encode(HandFrame::kTypeSdo, payload);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), HandFrameError(HandFrameError::TooLong{503}));
}

TEST(HandFrameTest, DecodesTypeAndPayloadViewWithoutCopying) {
  const auto transfer = hex("AA 55 00 A0 00 A0 21 00 35 10 60 00 2A 00 00 00");
  const auto frame = HandFrame::decode(transfer);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->type, HandFrame::kTypeSdo);
  // The payload points into the transfer, so the transfer must outlive the decoded frame.
  EXPECT_EQ(frame->payload.data(), transfer.data() + 8);
  EXPECT_EQ(frame->payload.size(), 8u);
}

TEST(HandFrameTest, DecodeChecksOnlyLengthAndMagic) {
  struct Case {
    std::vector<std::uint8_t> transfer;
    std::size_t payload;  // when it decodes
    const char* error;    // when it does not
  };
  // All 504 bytes after the header count as payload here, two more than encode accepts, because
  // decoding does not ask for the trailing zeros.
  std::vector<std::uint8_t> full(512, 0);
  full[0] = 0xAA;
  full[1] = 0x55;
  full[6] = 0x11;
  const std::vector<Case> cases = {
      {{}, 0, "frame truncated: 0 bytes"},
      {hex("AA 55 00 A0 00 A0 21"), 0, "frame truncated: 7 bytes"},
      {hex("12 34 00 A0 00 A0 21 00"), 0, "bad frame magic: [12, 34]"},
      {hex("AA 56 00 A0 00 A0 21 00"), 0, "bad frame magic: [aa, 56]"},
      {hex("AA 55 00 A0 00 A0 21 00"), 0, nullptr},
      // Block field for 512 bytes on a 16-byte transfer; bytes 2, 3 and 7 off.
      {hex("AA 55 FF FF 7C A0 21 FF 01 02 03 04 05 06 07 08"), 8, nullptr},
      {full, 504, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transfer.size());
    const auto frame = HandFrame::decode(c.transfer);
    if (c.error) {
      ASSERT_FALSE(frame.ok());
      EXPECT_EQ(frame.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(frame.ok()) << frame.error().to_string();
      EXPECT_EQ(frame->payload.size(), c.payload);
    }
  }
}

TEST(HandFrameTest, EncodedFramesDecodeToTheirPayload) {
  for (std::size_t len : {0u, 1u, 6u, 7u, 100u, 502u}) {
    std::vector<std::uint8_t> payload(len);
    // Neighbouring bytes differ, so a payload shifted by one position would not compare equal.
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const auto frame = encoded(HandFrame::kTypePdo, payload);
    const auto back = HandFrame::decode(frame);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->type, HandFrame::kTypePdo);
    // The decoded view still carries the padding, which is at least the two zero bytes.
    ASSERT_GE(back->payload.size(), len + 2);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), back->payload.begin()));
  }
}

}  // namespace
}  // namespace kivo_hand
