/*
 * Pins the postcard byte format, its error codes and its behaviour on damaged or oversized input.
 * Most checks write bytes as hex text, decode or encode one value and compare exactly. Replaced
 * global allocation functions record the largest request while a test watches, which shows that a
 * claimed element count does not drive memory use. The final test runs the round trips found by
 * schema ID, with arbitrary float bits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>

#include "codec_round_trips.hpp"
#include "kivo_core/codec/aux_records.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_testing/core/codec_test_util.hpp"
#include "kivo_testing/result.hpp"

// Largest single allocation made while a test watches; the replacement below
// only forwards to malloc.
namespace {
// Both variables are per thread, so allocations made by other threads do not disturb a
// measurement.
thread_local bool g_watch_allocations = false;
thread_local std::size_t g_largest_allocation = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (g_watch_allocations && n > g_largest_allocation) g_largest_allocation = n;
  // malloc(0) may return null, which would be taken for a failure here; asking for one byte avoids
  // that.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Memory from the replaced operator new comes from malloc and so has to go back through free, in
// the sized form as well.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kivo_core::codec {
namespace {

using namespace kivo_core::schemas;
using testing::hex;
using testing::to_hex;

// Decodes bytes given as hex and returns the error. A success already fails the test here;
// WontImplement is then returned so that error() is not called on a good result, and no caller
// expects that code.
template <class T>
PostcardError decode_error(std::string_view bytes) {
  const auto in = hex(bytes);
  auto r = decode_postcard<T>(in);
  EXPECT_FALSE(r.ok()) << bytes;
  return r.ok() ? PostcardError::WontImplement : r.error();
}

TEST(PostcardError, CodesAndTexts) {
  struct Case {
    PostcardError code;
    // The numeric value is checked separately from the name, so reordering the enumerators is
    // noticed.
    std::uint8_t number;
    const char* text;
  };
  const Case cases[] = {
      {PostcardError::SerializeBufferFull, 2, "The serialize buffer is full"},
      {PostcardError::DeserializeUnexpectedEnd, 4, "Hit the end of buffer, expected more data"},
      {PostcardError::DeserializeBadVarint, 5,
       "Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {PostcardError::DeserializeBadBool, 6, "Found a bool that wasn't 0 or 1"},
      {PostcardError::DeserializeBadUtf8, 8, "Tried to parse invalid utf-8"},
      {PostcardError::DeserializeBadOption, 9, "Found an Option discriminant that wasn't 0 or 1"},
      {PostcardError::SerdeSerCustom, 13, "Serde Serialization Error"},
      {PostcardError::SerdeDeCustom, 14, "Serde Deserialization Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.code), c.number);
    EXPECT_EQ(to_string(c.code), c.text);
  }
}

// Each byte carries seven bits, lowest group first, and its high bit says that more follow. "ff ff
// 03" is 127 + 127 * 128 + 3 * 16384 = 65535; a third byte of 04 would reach 65536. Padding is
// accepted, so "80 80 00" reads as 0. A byte too many is a bad varint, while running out of input
// is an unexpected end.
TEST(Postcard, VarintLimitsPerWidth) {
  struct Case {
    const char* bytes;
    std::uint64_t value;  // when ok
    bool ok;
    PostcardError error;
  };
  // u16: at most 3 bytes, the third at most 0x03.
  const Case u16_cases[] = {
      {"7f", 127, true, {}},
      {"80 01", 128, true, {}},
      {"ff ff 03", 65535, true, {}},
      {"80 80 00", 0, true, {}},
      {"ff ff 04", 0, false, PostcardError::DeserializeBadVarint},
      {"ff ff 83", 0, false, PostcardError::DeserializeBadVarint},
      {"ff ff", 0, false, PostcardError::DeserializeUnexpectedEnd},
      {"", 0, false, PostcardError::DeserializeUnexpectedEnd},
  };
  for (const auto& c : u16_cases) {
    const auto in = hex(c.bytes);
    auto r = decode_postcard<u16>(in);
    // Has to be an ASSERT: the lines below read either the value or the error, and only the one
    // that matches c.ok exists.
    ASSERT_EQ(r.ok(), c.ok) << c.bytes;
    if (c.ok) EXPECT_EQ(*r, c.value) << c.bytes;
    else EXPECT_EQ(r.error(), c.error) << c.bytes;
  }
  // u32: at most 5 bytes, the fifth at most 0x0f.
  const Case u32_cases[] = {
      {"ff ff ff ff 0f", 4294967295u, true, {}},
      {"ff ff ff ff 1f", 0, false, PostcardError::DeserializeBadVarint},
      {"ff ff ff ff 8f 01", 0, false, PostcardError::DeserializeBadVarint},
      {"ff ff ff", 0, false, PostcardError::DeserializeUnexpectedEnd},
  };
  // Four bytes cover 28 bits, leaving four for the fifth: 0f fills them, and 1f would set bit 32.
  for (const auto& c : u32_cases) {
    const auto in = hex(c.bytes);
    auto r = decode_postcard<u32>(in);
    ASSERT_EQ(r.ok(), c.ok) << c.bytes;
    if (c.ok) EXPECT_EQ(*r, c.value) << c.bytes;
    else EXPECT_EQ(r.error(), c.error) << c.bytes;
  }
  // u64: at most 10 bytes, the tenth at most 0x01.
  const Case u64_cases[] = {
      {"ff ff ff ff ff ff ff ff ff 01", std::numeric_limits<std::uint64_t>::max(), true, {}},
      {"ff ff ff ff ff ff ff ff ff 02", 0, false, PostcardError::DeserializeBadVarint},
      {"ff ff ff ff ff ff ff ff ff ff 00", 0, false, PostcardError::DeserializeBadVarint},
  };
  // Nine bytes cover 63 bits, so the tenth may add only the top one.
  for (const auto& c : u64_cases) {
    const auto in = hex(c.bytes);
    auto r = decode_postcard<u64>(in);
    ASSERT_EQ(r.ok(), c.ok) << c.bytes;
    if (c.ok) EXPECT_EQ(*r, c.value) << c.bytes;
    else EXPECT_EQ(r.error(), c.error) << c.bytes;
  }
}

// Signed integers wider than a byte are zigzag-mapped before the varint, so -1 becomes 1, 1
// becomes 2 and the i32 minimum becomes 2^32 - 1. i8 and u8 are stored as the raw byte. For 300,
// the low seven bits 0x2c with the continuation bit give ac, and 300 >> 7 gives 02.
TEST(Postcard, ScalarForms) {
  EXPECT_EQ(to_hex(encode_postcard(u8{200})), "c8");
  EXPECT_EQ(to_hex(encode_postcard(i8{-2})), "fe");
  EXPECT_EQ(to_hex(encode_postcard(u16{300})), "ac 02");
  EXPECT_EQ(to_hex(encode_postcard(i16{-1})), "01");
  EXPECT_EQ(to_hex(encode_postcard(i32{1})), "02");
  EXPECT_EQ(to_hex(encode_postcard(i32{-2147483647 - 1})), "ff ff ff ff 0f");
  EXPECT_EQ(to_hex(encode_postcard(i64{std::numeric_limits<std::int64_t>::max()})), "fe ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(to_hex(encode_postcard(f32{1.5f})), "00 00 c0 3f");
  EXPECT_EQ(to_hex(encode_postcard(f64{1.0})), "00 00 00 00 00 00 f0 3f");
  EXPECT_EQ(to_hex(encode_postcard(true)), "01");
  EXPECT_EQ(to_hex(encode_postcard(String("abc"))), "03 61 62 63");
  EXPECT_EQ(to_hex(encode_postcard(Vec<u16>{1, 65535})), "02 01 ff ff 03");
  // A fixed array has no count in front, unlike the vector above, because its length is part of
  // the type.
  EXPECT_EQ(to_hex(encode_postcard(Arr<u8, 3>{1, 2, 3})), "01 02 03");
  EXPECT_EQ(to_hex(encode_postcard(Option<u32>{})), "00");
  EXPECT_EQ(to_hex(encode_postcard(Option<u32>{300})), "01 ac 02");
  EXPECT_EQ(*decode_postcard<i8>(hex("80")), -128);
  EXPECT_EQ(*decode_postcard<i16>(hex("03")), -2);
  EXPECT_EQ(*decode_postcard<Option<u32>>(hex("01 05")), Option<u32>{5});
}

TEST(Postcard, DecodeErrors) {
  EXPECT_EQ(decode_error<bool>("02"), PostcardError::DeserializeBadBool);
  // c3 opens a two-byte sequence, but 28 is not a continuation byte.
  EXPECT_EQ(decode_error<String>("02 c3 28"), PostcardError::DeserializeBadUtf8);
  EXPECT_EQ(decode_error<String>("03 ed a0 80"), PostcardError::DeserializeBadUtf8);  // a surrogate
  EXPECT_EQ(decode_error<String>("02 c0 80"), PostcardError::DeserializeBadUtf8);     // overlong
  EXPECT_EQ(decode_error<String>("04 61 62"), PostcardError::DeserializeUnexpectedEnd);
  EXPECT_EQ(decode_error<Option<u32>>("02 05"), PostcardError::DeserializeBadOption);
  EXPECT_EQ(decode_error<Vec<f32>>("02 00 00 80 3f 00 00"), PostcardError::DeserializeUnexpectedEnd);
  EXPECT_EQ(decode_error<f64>("00 00 00 00 00 00 f0"), PostcardError::DeserializeUnexpectedEnd);
  // Reads seq 7 and timestamp 300, then a string that claims three bytes where two are left.
  EXPECT_EQ(decode_error<FrameHeader>("07 ac 02 03 69 6d"), PostcardError::DeserializeUnexpectedEnd);
  // The count itself is a u64 varint.
  EXPECT_EQ(decode_error<Vec<u8>>("ff ff ff ff ff ff ff ff ff 02"), PostcardError::DeserializeBadVarint);
  // A list element's own error wins over the count the input cannot hold.
  EXPECT_EQ(decode_error<Vec<String>>("05 01 ff"), PostcardError::DeserializeBadUtf8);
  // The error of a nested record ends the whole read.
  EXPECT_EQ(decode_error<HmsCodesFrame>("00 00 00 00 00 00 02"), PostcardError::DeserializeBadBool);
}

TEST(Postcard, HugeCountsAllocateNothingLarge) {
  // 2^60 elements claimed, a handful of bytes present.
  const auto claim = hex("80 80 80 80 80 80 80 80 10 01 02 03 04 05 06 07 08");
  // Scopes the measurement. Clearing the flag in the destructor also covers an ASSERT that leaves
  // the test early.
  struct Watch {
    Watch() {
      g_largest_allocation = 0;
      g_watch_allocations = true;
    }
    ~Watch() { g_watch_allocations = false; }
  };
  {
    Watch w;
    EXPECT_EQ(kivo_testing::error_of(decode_postcard<Vec<f32>>(claim)), PostcardError::DeserializeUnexpectedEnd);
    EXPECT_EQ(kivo_testing::error_of(decode_postcard<Vec<u8>>(claim)), PostcardError::DeserializeUnexpectedEnd);
    EXPECT_EQ(kivo_testing::error_of(decode_postcard<String>(claim)), PostcardError::DeserializeUnexpectedEnd);
    EXPECT_EQ(kivo_testing::error_of(decode_postcard<Vec<FrameTransform>>(claim)),
              PostcardError::DeserializeUnexpectedEnd);
    EXPECT_EQ(kivo_testing::error_of(decode_postcard<Vec<Vec<u16>>>(claim)), PostcardError::DeserializeUnexpectedEnd);
    // Small allocations by the decoder or the assertions are tolerated; the bound only has to be
    // far below the claimed size.
    EXPECT_LT(g_largest_allocation, 4096u);
  }
  // A count the input can hold reserves at most 1 MiB worth of elements.
  std::vector<std::uint8_t> many = hex("80 80 80 01");  // 2^21 one-byte elements
  // The four count bytes are followed by 2^21 zeros, each a complete u16 varint, so the claim is
  // honest.
  many.resize(many.size() + (std::size_t{1} << 21), 0);
  {
    Watch w;
    auto r = decode_postcard<Vec<u16>>(many);
    ASSERT_TRUE(r.ok());
    // The elements need 4 MiB, more than the initial reservation, so the vector has to grow and
    // still end up complete.
    EXPECT_EQ(r->size(), std::size_t{1} << 21);
  }
  // 2^21 strings could fit (one byte each), but the first is not UTF-8: the
  // read fails having reserved 1 MiB, not 2^21 strings' worth.
  many[4] = 0x01;
  // Indexes 4 and 5 come right after the count: a string length of 1, then a byte that cannot
  // occur in UTF-8.
  many[5] = 0xff;
  {
    Watch w;
    EXPECT_EQ(kivo_testing::error_of(decode_postcard<Vec<String>>(many)), PostcardError::DeserializeBadUtf8);
    EXPECT_LE(g_largest_allocation, std::size_t{1} << 20);
  }
}

TEST(Postcard, FixedBufferEncoding) {
  const String text(5000, 'x');
  std::vector<std::uint8_t> buf(4096);
  EXPECT_EQ(kivo_testing::error_of(encode_postcard(text, buf)), PostcardError::SerializeBufferFull);
  buf.resize(postcard_size(text));
  // 5000 needs a two-byte length (88 27) ahead of the text, hence 5002.
  ASSERT_EQ(encode_postcard(text, std::span(buf)).value(), 5002u);
  EXPECT_EQ(buf, encode_postcard(text));

  // How many entries fit the 4096 bytes used for encodes by data format.
  struct Case {
    std::size_t entries;
    bool fits;
  };
  std::array<std::uint8_t, 4096> scratch{};
  for (const Case c : {Case{511, true}, Case{512, false}}) {
    // The count takes two bytes and each entry two floats: 2 + 511 * 8 = 4090 fits, 2 + 512 * 8 =
    // 4098 does not.
    MitParams p;
    p.joints.resize(c.entries, MitParam{1.0f, 0.5f});
    EXPECT_EQ(encode_postcard(p, scratch).ok(), c.fits) << c.entries;
  }
  for (const Case c : {Case{1023, true}, Case{1024, false}}) {
    // With one float per entry, 2 + 1023 * 4 = 4094 fits and 1024 entries need 4098.
    EffortLimitVec e;
    e.joints.resize(c.entries, 2.0f);
    EXPECT_EQ(encode_postcard(e, scratch).ok(), c.fits) << c.entries;
  }
  JointCommandFrame worst;
  // The largest 32-bit value takes five varint bytes, where the value 0 would take one.
  worst.seq = 0xffffffffu;
  EXPECT_EQ(encode_postcard(worst, scratch).value(), 245u);
}

// Random values of every type with a schema ID (and the records outside the
// catalogue): encode, decode, encode again gives the same bytes, bit for bit,
// NaN payloads included (codec_round_trips.hpp).
TEST(Postcard, SeededRoundTripsOfEveryType) {
  // Floats need not be finite, since encoded bytes are compared; comparing values would fail on
  // NaN.
  testing::RandomValues gen(0x5eed, /*finite_floats=*/false);
  std::size_t types = 0;
  for (SchemaId id : assigned_schema_ids()) {
    const auto* trips = testing::round_trips_of(id);
    ASSERT_NE(trips, nullptr) << "no round trips for schema ID " << id;
    trips->postcard(gen);
    ++types;
  }
  EXPECT_EQ(types, 122u);
  // Called directly because this type is not reached through the ID loop, and therefore not part
  // of the count above.
  testing::postcard_round_trips<CalibrationBag>(gen);
}

}  // namespace
}  // namespace kivo_core::codec
