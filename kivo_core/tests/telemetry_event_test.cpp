/*
 * Checks how 32-byte little-endian records are decoded, one at a time through from_le_bytes and as
 * a run of records through parse_list. The input comes from a reference record, given both as
 * bytes and as its decoded value, and from tagged filler that keeps neighbouring records apart.
 * The single-record tests pin down the layout; the list tests also use from_le_bytes to build or
 * compare expected values, so they rest on that layout being right.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "kivo_core/schemas/records.hpp"

namespace {

using kivo_core::schemas::SubRecord;
using Bytes = std::vector<std::uint8_t>;

// The reference record: ts_ms 0x0807060504030201, node_id 5, padding
// AA BB CC, active_min 60, event_id 1, seq 7, flags 2, payload 0x10..0x1B.
Bytes reference_bytes() {
  Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // ts_ms
             0x05,                                            // node_id
             0xAA, 0xBB, 0xCC,                                // padding
             0x3C, 0x00, 0x00, 0x00,                          // active_min
             0x01, 0x00,                                      // event_id
             0x07,                                            // seq
             0x02};                                           // flags
  // Twelve payload bytes bring the 20 bytes above to the full 32.
  for (std::uint8_t v = 0x10; v <= 0x1B; ++v) b.push_back(v);
  return b;
}

// The decoded twin of reference_bytes(): a change to one needs the matching change in the other.
SubRecord reference_record() {
  SubRecord r;
  r.ts_ms = 0x0807060504030201ull;
  r.node_id = 5;
  r.active_min = 60;
  r.event_id = 1;
  r.seq = 7;
  r.flags = 2;
  std::iota(r.payload.begin(), r.payload.end(), std::uint8_t{0x10});
  return r;
}

// A 32-byte record whose every byte differs from its neighbours, tagged by
// `tag` so that records of one buffer can be told apart.
Bytes tagged_bytes(std::uint8_t tag) {
  Bytes b(SubRecord::kWireSize);
  // The cast wraps the sum modulo 256. Byte 8, where node_id sits, holds tag + 8.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(tag + i);
  return b;
}

TEST(SubRecordFromLeBytes, ReadsEveryFieldAtItsOffset) {
  struct Case {
    const char* name;
    Bytes bytes;
    SubRecord expected;
  };
  // Unequal bytes within a field expose a wrong byte order: 78 56 34 12 at offset 12 must read as
  // 0x12345678.
  Bytes little(32, 0);
  little[0] = 0x01;
  little[12] = 0x78, little[13] = 0x56, little[14] = 0x34, little[15] = 0x12;
  little[16] = 0x34, little[17] = 0x12;
  SubRecord little_record{};
  little_record.ts_ms = 1;
  little_record.active_min = 0x12345678u;
  little_record.event_id = 0x1234u;

  Bytes zero_padding = reference_bytes();
  zero_padding[9] = zero_padding[10] = zero_padding[11] = 0;

  // Only the eight time bytes change, so the other fields must keep their reference values.
  Bytes unsynced = reference_bytes();
  std::fill_n(unsynced.begin(), 8, 0xFF);
  SubRecord unsynced_record = reference_record();
  unsynced_record.ts_ms = 0xFFFFFFFFFFFFFFFFull;

  const Case cases[] = {
      {"the reference record", reference_bytes(), reference_record()},
      {"multi-byte fields are little-endian", little, little_record},
      {"padding bytes are ignored", zero_padding, reference_record()},
      {"an all-ones time reads as is", unsynced, unsynced_record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SubRecord::from_le_bytes(c.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected);
  }
  EXPECT_EQ(SubRecord::TS_UNSYNCED, 0xFFFFFFFFFFFFFFFFull);  // the all-ones time is the unsynced mark
}

TEST(SubRecordFromLeBytes, LengthDecidesAndExtraBytesAreIgnored) {
  struct Case {
    std::size_t size;
    bool decodes;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{31, false}, Case{32, true}, Case{33, true}, Case{40, true},
                       Case{64, true}}) {
    SCOPED_TRACE(c.size);
    Bytes b = reference_bytes();
    // Cuts below 32 and pads above it: 31 loses the last payload byte, while 33 gains a byte that
    // must not alter the result.
    b.resize(c.size, 0xEE);
    auto r = SubRecord::from_le_bytes(b);
    ASSERT_EQ(r.has_value(), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(*r, reference_record());
    }
  }
}

TEST(SubRecordParseList, RefusesEmptyAndRaggedBuffers) {
  // None of these is a positive multiple of 32. A single record tolerates 33 bytes but a list does
  // not, and an empty buffer gives no list rather than an empty one.
  for (std::size_t size : {0, 1, 31, 33, 48, 63, 65, 95}) {
    SCOPED_TRACE(size);
    Bytes b(size, 0x5A);
    EXPECT_EQ(SubRecord::parse_list(b), std::nullopt);
  }
}

TEST(SubRecordParseList, YieldsOneRecordPerPieceInBufferOrder) {
  for (std::size_t count : {1, 2, 3}) {
    SCOPED_TRACE(count);
    Bytes buffer;
    std::vector<SubRecord> expected;
    for (std::size_t i = 0; i < count; ++i) {
      // Tags 0x00, 0x40 and 0x80 are more than 32 apart, so the pieces share no byte value.
      Bytes piece = tagged_bytes(static_cast<std::uint8_t>(0x40 * i));
      expected.push_back(*SubRecord::from_le_bytes(piece));
      buffer.insert(buffer.end(), piece.begin(), piece.end());
    }
    auto list = SubRecord::parse_list(buffer);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, expected);
    // Checks the order without from_le_bytes: node_id must be 8, 72 and 136 in turn.
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(list->at(i).node_id, 0x40 * i + 8);
  }
}

TEST(SubRecordParseList, SecondRecordStartsAtByte32) {
  Bytes buffer = tagged_bytes(0);
  Bytes second = reference_bytes();
  // A wrong stride would mix filler into the second record and break its match with the reference.
  buffer.insert(buffer.end(), second.begin(), second.end());
  auto list = SubRecord::parse_list(buffer);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).node_id, 8u);
  EXPECT_EQ(list->at(1), reference_record());
}

}  // namespace
