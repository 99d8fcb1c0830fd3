/*
 * Checks how object reads and writes are packed into request bytes and how a payload of replies is
 * split back into entries. An entry is a control byte, a big-endian index, a subindex and,
 * depending on the control byte, a little-endian value or error code. Parsing runs from entry to
 * entry until the payload ends or a zero stands where a control byte is due. One bad entry makes
 * the whole payload an error, with the offset at which it starts.
 */
#include "kivo_hand/device/wire/sdo_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kivo_testing/hex.hpp"

namespace kivo_hand {
namespace {

using kivo_testing::hex;

// The braces pick the vector's range constructor, since the iterators cannot be converted to
// bytes.
std::vector<std::uint8_t> bytes_of(const SdoRequestEntry& e) { return {e.view().begin(), e.view().end()}; }

TEST(SdoCodecTest, RequestEntriesIndexBigEndianValueLittleEndian) {
  const SdoKey key{0x2001, 3};
  EXPECT_EQ(bytes_of(sdo_read_request(key)), hex("30 20 01 03"));
  // The low digit of the control byte is the value's width in bytes, except that one byte gives
  // 0x20. For 500, which is 0x01F4, the value bytes are F4 01.
  const std::pair<SdoValue, const char*> writes[] = {
      {SdoValue::U8(0xAB), "20 20 01 03 AB"},
      {SdoValue::U16(500), "22 20 01 03 F4 01"},
      {SdoValue::U32(0x01020304), "24 20 01 03 04 03 02 01"},
      {SdoValue::U64(0x0102030405060708), "28 20 01 03 08 07 06 05 04 03 02 01"},
  };
  for (const auto& [value, want] : writes) EXPECT_EQ(bytes_of(sdo_write_request(key, value)), hex(want)) << want;
}

TEST(SdoCodecTest, ParsesRepliesInOrderUpToThePadding) {
  const auto replies =
      parse_sdo_replies(hex("35 10 60 00 2A 21 20 01 03 33 20 07 02 00 00 02 06 00 00 35 99 99 99 99"));
  ASSERT_TRUE(replies.ok()) << replies.error().to_string();
  // The entries take 5, 4 and 8 bytes, so the zero at offset 17 ends parsing. The 35 further on
  // looks like another read reply but lies in the padding and is ignored.
  const std::vector<SdoReply> want = {
      {SdoReply::ReadOk{0x1060, 0, SdoValue::U8(42)}},
      {SdoReply::WriteOk{0x2001, 3}},
      {SdoReply::ReadErr{0x2007, 2, 0x06020000}},
  };
  EXPECT_EQ(*replies, want);
  EXPECT_EQ((*replies)[0].debug_string(), "ReadOk { index: 4192, sub: 0, value: U8(42) }");
  EXPECT_EQ((*replies)[1].debug_string(), "WriteOk { index: 8193, sub: 3 }");
  EXPECT_EQ((*replies)[2].debug_string(), "ReadErr { index: 8199, sub: 2, code: 100794368 }");
}

TEST(SdoCodecTest, EveryReplyKindAndWidth) {
  const auto replies = parse_sdo_replies(
      hex("37 52 01 01 F4 01  39 52 01 03 04 03 02 01  3D 00 02 01 08 07 06 05 04 03 02 01  23 00 03 00 11 00 00 00"));
  ASSERT_TRUE(replies.ok()) << replies.error().to_string();
  // Zero bytes inside an entry are data: the third entry has index 0x0002, and its leading zero
  // does not end parsing.
  const std::vector<SdoReply> want = {
      {SdoReply::ReadOk{0x5201, 1, SdoValue::U16(500)}},
      {SdoReply::ReadOk{0x5201, 3, SdoValue::U32(0x01020304)}},
      {SdoReply::ReadOk{0x0002, 1, SdoValue::U64(0x0102030405060708)}},
      {SdoReply::WriteErr{0x0003, 0, 0x11}},
  };
  EXPECT_EQ(*replies, want);
  EXPECT_EQ(want[3].debug_string(), "WriteErr { index: 3, sub: 0, code: 17 }");
}

TEST(SdoCodecTest, EmptyPaddingAndExactEndsParseToTheirEntries) {
  EXPECT_TRUE(parse_sdo_replies({})->empty());
  // A zero in first place ends parsing at once, even though a complete read reply follows it.
  EXPECT_TRUE(parse_sdo_replies(hex("00 35 10 60 00 2A"))->empty());
  // The last entry ends exactly at the payload's end.
  EXPECT_EQ(parse_sdo_replies(hex("21 20 01 03"))->size(), 1u);
}

TEST(SdoCodecTest, MalformedPayloadYieldsNothing) {
  // Offsets point to the start of the faulty entry. A 4-byte write reply and a 5-byte read reply
  // put the bad 0xFF at 9. The 0x3D entry needs 12 bytes and has 11. 0x30 is the read request's
  // control byte, so it is unknown as a reply.
  const std::pair<const char*, const char*> cases[] = {
      {"31 20 01 03", "unknown SDO control byte 0x31 at offset 0"},
      {"39 20 01 03 00", "truncated SDO entry (control 0x39) at offset 0"},
      // Good entries before the fault are not returned either.
      {"21 20 01 03 35 10 60 00 2A FF", "unknown SDO control byte 0xff at offset 9"},
      {"21 20 01 03 3D 00 02 01 08 07 06 05 04 03 02", "truncated SDO entry (control 0x3d) at offset 4"},
      {"23 20 01", "truncated SDO entry (control 0x23) at offset 0"},
      {"30 20 01 03", "unknown SDO control byte 0x30 at offset 0"},
  };
  for (const auto& [payload, text] : cases) {
    const auto replies = parse_sdo_replies(hex(payload));
    ASSERT_FALSE(replies.ok()) << payload;
    EXPECT_EQ(replies.error().to_string(), text);
  }
}

}  // namespace
}  // namespace kivo_hand
