/*
 * Checks the decoding of device log records into a level and a message, against a format table
 * loaded from a linked ELF image. The cases build raw frames by hand: a two-byte format index,
 * then the arguments in order, with a nested format adding an index of its own. Good frames pass
 * through rzcobs_encode and decode_device_log_record, which covers framing and decoding together.
 * Malformed ones go straight to decode_device_log_frame, so the decoder sees their exact length.
 * The fixture loads its table once and shares it between its tests.
 */
#include "kivo_sdk/log_decoder/record_decoder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kivo_core/codec/rzcobs.hpp"
#include "log_decoder/elf_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::log_decoder {
namespace {

using kivo_sdk::testing::FormatSymbol;
using Bytes = std::vector<std::uint8_t>;

// Frames below refer to these entries by number, both as the leading index and as the index of a
// nested format or interned string, so new entries belong at the end.
const std::vector<FormatSymbol> kFirmware = {
    /* 0 */ {"defmt_info", "boot v{=u8}.{=u8}"},
    /* 1 */ {"defmt_warn", "temp {=i16} C, raw {=u32:#x}, mask {=u8:08b}"},
    /* 2 */ {"defmt_error", "name {=str}, bytes {=[u8]:02x}"},
    /* 3 */ {"defmt_debug", "state {}"},
    /* 4 */ {"defmt_derived", "Idle|Busy({=u8})|Fault({=istr})"},
    /* 5 */ {"defmt_str", "overheat"},
    /* 6 */ {"defmt_println", "plain {=bool} {=[u8; 2]} {{literal}}"},
    /* 7 */ {"defmt_trace", "at {=?}"},
    /* 8 */ {"defmt_derived", "Point {{ x: {=i32}, y: {=i32} }}"},
    /* 9 */ {"defmt_info", "ascii {=[u8]:a} dbg {=str:?} f {=f32} c {=char} big {=u64} neg {=i64}"},
    /* 10 */ {"defmt_info", "mode a|b = {=u8}"},
};

// The decoder reads the table that binutils linked into a real ELF file.
class RecordDecoderTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The table is moved to the heap so that it
  // outlives this function and its temporary directory.
  static void SetUpTestSuite() {
    kivo_sdk::testing::TempDir dir;
    const auto elf =
        kivo_sdk::testing::build_elf(dir.path(), "fw", kivo_sdk::testing::firmware_source(kFirmware), false);
    ASSERT_TRUE(elf);
    auto t = load_log_format_table(*elf);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    table_ = new FormatTable(std::move(t).value());
  }
  static void TearDownTestSuite() {
    delete table_;
    table_ = nullptr;
  }
  static FormatTable* table_;
};
FormatTable* RecordDecoderTest::table_ = nullptr;

// Little-endian frame building.
struct Frame {
  Bytes b;
  // Appends the low width bytes of v, lowest first, and drops the rest: u(0xfff6, 2) gives f6 ff,
  // which an i16 argument reads as -10.
  Frame& u(std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Frame& bytes(const Bytes& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  // Writes seven bits per byte, low group first, with the top bit set while more follow: 200
  // becomes c8 01. The do-while makes zero still produce one byte.
  Frame& leb128(std::uint64_t v) {
    do {
      b.push_back(static_cast<std::uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
      v >>= 7;
    } while (v != 0);
    return *this;
  }
  Frame& str(const std::string& s) {
    leb128(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

TEST_F(RecordDecoderTest, RendersLevelAndText) {
  float f = 1.5f;
  std::uint32_t fbits;
  // Copies the float's bit pattern into an integer so that u() can write it as four bytes.
  std::memcpy(&fbits, &f, 4);
  struct Case {
    const char* what;
    Bytes frame;
    std::string level;
    std::string message;
  };
  // The loop starts at 1 because the first element is already there, giving 130 in all, the count
  // the long-slice case sends.
  std::string many_ab = "[ab";
  for (int i = 1; i < 130; ++i) many_ab += ", ab";
  many_ab += "]";
  const Case cases[] = {
      {"integers", Frame{}.u(0, 2).u(2, 1).u(7, 1).b, "Info", "boot v2.7"},
      {"signed and hinted integers", Frame{}.u(1, 2).u(0xfff6, 2).u(0xbeef, 4).u(5, 1).b, "Warn",
       "temp -10 C, raw 0xbeef, mask 00000101"},
      {"string and byte slice", Frame{}.u(2, 2).str("motor").u(3, 1).bytes({0x0a, 0x00, 0xff}).b, "Error",
       "name motor, bytes [0a, 00, ff]"},
      {"nested enum, unit variant", Frame{}.u(3, 2).u(4, 2).u(0, 1).b, "Debug", "state Idle"},
      {"nested enum with a field", Frame{}.u(3, 2).u(4, 2).u(1, 1).u(42, 1).b, "Debug", "state Busy(42)"},
      {"enum with an interned string", Frame{}.u(3, 2).u(4, 2).u(2, 1).u(5, 2).b, "Debug", "state Fault(overheat)"},
      {"no level, bool, array, braces", Frame{}.u(6, 2).u(1, 1).u(9, 1).u(8, 1).b, "", "plain true [9, 8] {literal}"},
      {"nested struct", Frame{}.u(7, 2).u(8, 2).u(0xffffffff, 4).u(3, 4).b, "Trace", "at Point { x: -1, y: 3 }"},
      {"ascii, debug string, float, char, 64-bit",
       Frame{}.u(9, 2).str("a\"b\x01").str("hi").u(fbits, 4).u(0x00e9, 4).u(~0ull, 8).u(~0ull, 8).b, "Info",
       "ascii b\"a\\\"b\\x01\" dbg \"hi\" f 1.5 c \xc3\xa9 big 18446744073709551615 neg -1"},
      {"lengths above 127 take more than one byte",
       Frame{}.u(2, 2).str(std::string(200, 'm')).leb128(130).bytes(Bytes(130, 0xab)).b, "Error",
       "name " + std::string(200, 'm') + ", bytes " + many_ab},
      {"'|' in a message is text", Frame{}.u(10, 2).u(1, 1).b, "Info", "mode a|b = 1"},
      {"trailing padding zeros", Frame{}.u(0, 2).u(1, 1).u(0, 1).u(0, 3).b, "Info", "boot v1.0"},
  };
  for (const auto& c : cases) {
    auto e = decode_device_log_record(*table_, 1234, kivo_core::codec::rzcobs_encode(c.frame));
    ASSERT_TRUE(e.ok()) << c.what << ": " << e.error().to_string();
    EXPECT_EQ(e->level, c.level) << c.what;
    EXPECT_EQ(e->message, c.message) << c.what;
    // The timestamp comes from the caller and is not part of the frame, so it must come back
    // unchanged.
    EXPECT_EQ(e->timestamp_ms, 1234u);
  }
}

TEST_F(RecordDecoderTest, MalformedFramesGiveTheDecodeError) {
  struct Case {
    const char* what;
    Bytes frame;
    std::string text;
  };
  // The last case needs a non-zero extra byte: the earlier test shows that trailing zeros are
  // accepted as padding, while the 3 here is not.
  const Case cases[] = {
      {"empty frame", {}, "defmt decode error: truncated argument"},
      {"index cut short", {0x01}, "defmt decode error: truncated argument"},
      {"unknown index", Frame{}.u(500, 2).b, "defmt decode error: unknown format index 500"},
      {"second argument missing", Frame{}.u(0, 2).u(1, 1).b, "defmt decode error: truncated argument"},
      {"string longer than the frame", Frame{}.u(2, 2).u(40, 1).bytes({'a', 'b'}).b,
       "defmt decode error: truncated argument"},
      {"i16 cut short", Frame{}.u(1, 2).u(0xf6, 1).b, "defmt decode error: truncated argument"},
      {"enum discriminant out of range", Frame{}.u(3, 2).u(4, 2).u(3, 1).b,
       "defmt decode error: enum discriminant 3 out of range"},
      {"bool neither 0 nor 1", Frame{}.u(6, 2).u(2, 1).u(9, 1).u(8, 1).b, "defmt decode error: invalid bool 2"},
      {"bytes after the frame", Frame{}.u(0, 2).u(1, 1).u(2, 1).u(3, 1).b,
       "defmt decode error: unexpected bytes after the frame"},
  };
  // The frame decoder alone: framing pads with zeros, which could stand in for
  // missing arguments.
  for (const auto& c : cases) {
    auto e = decode_device_log_frame(*table_, 0, c.frame);
    ASSERT_FALSE(e.ok()) << c.what;
    EXPECT_EQ(e.error().to_string(), c.text) << c.what;
  }
}

TEST_F(RecordDecoderTest, BrokenFramingGivesTheFramingError) {
  // These bytes are passed without rzcobs_encode, so the failure comes from the framing step and
  // its text lacks the defmt prefix.
  auto e = decode_device_log_record(*table_, 0, Bytes{0x01, 0x00});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "rzcobs decode error");
}

// Entry 0 has a placeholder that the frame fills with entry 0 again, so each pair of zero bytes
// opens one more level. The 40 pairs are enough for the depth limit to end the recursion; with too
// few, the input would run out first and give the truncated argument error.
TEST(RecordDecoder, SelfNestingFormatStopsAtTheDepthLimit) {
  FormatTable table;
  table.entries[0] = FormatEntry{"Info", "loop {}"};
  Bytes frame;
  for (int i = 0; i < 40; ++i) frame.insert(frame.end(), {0, 0});
  auto e = decode_device_log_frame(table, 0, frame);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "defmt decode error: formats nested too deeply");
}

}  // namespace
}  // namespace kivo_sdk::log_decoder
