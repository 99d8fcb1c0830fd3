/*
 * Pins down the byte form that crosses between SDK values and postcard-encoded parameters. A value
 * is a byte vector paired with a numeric schema ID. The constructors fill in both, and each
 * conversion decodes the bytes only when the ID matches its type, giving nullopt otherwise. The
 * later tests exercise the codec directly, writing into a buffer owned by the caller and reading
 * typed values or a single decode error back.
 */
#include "kivo_sdk/params/param_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/params/postcard.hpp"

namespace kivo_sdk::params {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Wire form and schema ID of each constructor.
TEST(ParamValueTest, ConstructorsEncodePostcardAndSetSchemaId) {
  struct Case {
    const char* label;
    ParamValue value;
    Bytes bytes;
    std::uint16_t schema_id;
  };
  // Varints carry seven bits per byte, lowest group first, with the top bit set while more follow:
  // 300 is 2 * 128 + 44, so 44 + 0x80 = 0xAC, then 2. Floats are fixed-width little-endian IEEE
  // 754, so 1.0f (0x3F800000) starts with its zero bytes.
  const std::vector<Case> cases = {
      {"string", ParamValue::from_string("abc"), {3, 'a', 'b', 'c'}, 0x0C},
      {"empty string", ParamValue::from_string(""), {0}, 0x0C},
      {"bool true", ParamValue::from_bool(true), {1}, 0x0B},
      {"bool false", ParamValue::from_bool(false), {0}, 0x0B},
      {"f64", ParamValue::from_f64(1.0), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 0x0A},
      {"f32", ParamValue::from_f32(1.0f), {0, 0, 0x80, 0x3F}, 0x09},
      {"u32 small", ParamValue::from_u32(5), {5}, 0x03},
      {"u32 varint", ParamValue::from_u32(300), {0xAC, 0x02}, 0x03},
      {"u32 max", ParamValue::from_u32(0xFFFFFFFF), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0x03},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.value.bytes, c.bytes);
    EXPECT_EQ(c.value.schema_id, c.schema_id);
  }
}

TEST(ParamValueTest, ConversionsForEachSchemaId) {
  EXPECT_EQ(ParamValue::from_string("h\u00e9").to_string(), "h\u00e9");
  EXPECT_EQ(ParamValue::from_bool(true).to_bool(), true);
  EXPECT_EQ(ParamValue::from_f64(-2.5).to_f64(), -2.5);
  EXPECT_EQ(ParamValue::from_f32(0.25f).to_f32(), 0.25f);
  EXPECT_EQ(ParamValue::from_u32(123456).to_u32(), 123456u);
  // i32 and i64 are zigzag varints: -1 is 1, 1 is 2, -64 is 127.
  EXPECT_EQ((ParamValue{{1}, 0x07}.to_i32()), -1);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // arguments at the comma inside the braces.
  EXPECT_EQ((ParamValue{{2}, 0x07}.to_i32()), 1);
  EXPECT_EQ((ParamValue{{0x7F}, 0x07}.to_i32()), -64);
  // Raw 0xFFFFFFFF is odd, so zigzag maps it to -(0xFFFFFFFF + 1) / 2, which is -2^31.
  EXPECT_EQ((ParamValue{{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0x07}.to_i32()), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ((ParamValue{{3}, 0x08}.to_i64()), -2);
  // The ten bytes hold 2^64 - 2, an even number, so zigzag halves it to 2^63 - 1.
  EXPECT_EQ((ParamValue{{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0x08}.to_i64()),
            std::numeric_limits<std::int64_t>::max());
}

TEST(ParamValueTest, MismatchOrCorruptBytesGiveNone) {
  // Bool: only 0 and 1, and only under schema ID 11.
  EXPECT_EQ((ParamValue{{1}, 11}.to_bool()), true);
  EXPECT_EQ((ParamValue{{2}, 11}.to_bool()), std::nullopt);
  EXPECT_EQ((ParamValue{{1}, 12}.to_bool()), std::nullopt);
  // Four float bytes do not read as u32 under the f32 schema ID.
  EXPECT_EQ(ParamValue::from_f32(1.0f).to_u32(), std::nullopt);
  // The byte 7 is a valid varint for either type, so only the schema ID can refuse this read.
  EXPECT_EQ(ParamValue::from_u32(7).to_i32(), std::nullopt);
  EXPECT_EQ(ParamValue::from_f64(1.0).to_f32(), std::nullopt);
  EXPECT_EQ(ParamValue::from_f32(1.0f).to_f64(), std::nullopt);
  EXPECT_EQ(ParamValue::from_string("1").to_u32(), std::nullopt);
  // There is no widening or narrowing between i32 and i64, even for a value that fits both.
  EXPECT_EQ((ParamValue{{7}, 0x08}.to_i32()), std::nullopt);
  EXPECT_EQ((ParamValue{{7}, 0x07}.to_i64()), std::nullopt);
  // Trailing bytes are ignored.
  EXPECT_EQ((ParamValue{{3, 'a', 'b', 'c', 'd'}, 12}.to_string()), "abc");
  // Too few bytes, a bad varint, bad UTF-8.
  EXPECT_EQ((ParamValue{{}, 12}.to_string()), std::nullopt);
  // The prefix promises four bytes but one follows.
  EXPECT_EQ((ParamValue{{4, 'a'}, 12}.to_string()), std::nullopt);
  // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is not a continuation byte.
  EXPECT_EQ((ParamValue{{2, 0xC3, 0x28}, 12}.to_string()), std::nullopt);
  EXPECT_EQ((ParamValue{{0, 0, 0x80}, 9}.to_f32()), std::nullopt);
  // The fifth byte starts at bit 28, so a u32 has room for only its low four bits; 0x1F also sets
  // bit 32.
  EXPECT_EQ((ParamValue{{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, 3}.to_u32()), std::nullopt);  // above 32 bits
  // The continuation bit is set on the last byte, so the varint never ends.
  EXPECT_EQ((ParamValue{{0x80}, 3}.to_u32()), std::nullopt);
}

TEST(SdkPostcardTest, EncodeIntoCallerBuffer) {
  const std::string text(5000, 'x');
  std::vector<std::uint8_t> small(4096);
  const auto too_small = encode_postcard(text, std::span<std::uint8_t>(small));
  ASSERT_FALSE(too_small.ok());
  EXPECT_EQ(too_small.error(), kivo_core::CodecError::SerializeError);

  // 5000 needs a two-byte length: 0x88 0x27.
  std::vector<std::uint8_t> exact(5002);
  // An exact fit succeeds: 2 length bytes plus 5000 characters, and the result is the number of
  // bytes written.
  const auto written = encode_postcard(text, std::span<std::uint8_t>(exact));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), 5002u);
  EXPECT_EQ(exact[0], 0x88);
  EXPECT_EQ(exact[1], 0x27);

  std::vector<std::uint8_t> one(1);
  EXPECT_EQ(encode_postcard(true, std::span<std::uint8_t>(one)).value(), 1u);
  EXPECT_EQ(one[0], 1);
  std::vector<std::uint8_t> none;
  EXPECT_FALSE(encode_postcard(true, std::span<std::uint8_t>(none)).ok());
}

TEST(SdkPostcardTest, DecodeFoldsEveryFailureIntoDeserializeError) {
  // The final 0xFF lies beyond the three counted characters, so it does not affect the decoded
  // string.
  const std::vector<std::uint8_t> abc = {3, 'a', 'b', 'c', 0xFF};
  EXPECT_EQ(decode_postcard<std::string>(abc).value(), "abc");
  EXPECT_EQ(decode_postcard<std::uint32_t>(std::vector<std::uint8_t>{0xAC, 0x02}).value(), 300u);
  const std::vector<std::vector<std::uint8_t>> bad_bools = {{}, {2}};
  for (const auto& b : bad_bools) {
    const auto r = decode_postcard<bool>(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kivo_core::CodecError::DeserializeError);
  }
  EXPECT_EQ(decode_postcard<std::string>(std::vector<std::uint8_t>{1, 0xFF}).error(),
            kivo_core::CodecError::DeserializeError);
  // A byte vector is length-prefixed too: two elements are announced and only one is there.
  EXPECT_EQ(decode_postcard<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{2, 9}).error(),
            kivo_core::CodecError::DeserializeError);
}

TEST(SdkPostcardTest, RecordRoundTrip) {
  kivo_core::schemas::HwVersion v{};
  v.major = 1;
  v.minor = 2;
  v.patch = 3;
  std::vector<std::uint8_t> buf(16);
  const auto n = encode_postcard(v, std::span<std::uint8_t>(buf));
  ASSERT_TRUE(n.ok());
  // The buffer is larger than the record, so the view is cut to the written length and the decoder
  // sees no unused bytes.
  const auto back =
      decode_postcard<kivo_core::schemas::HwVersion>(std::span<const std::uint8_t>(buf.data(), n.value()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().major, 1);
  EXPECT_EQ(back.value().patch, 3);
}

}  // namespace
}  // namespace kivo_sdk::params
