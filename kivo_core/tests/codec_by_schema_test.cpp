/*
 * Tests the codec calls that pick their type from a schema id at run time. Tables of ids, formats
 * and bytes go through the conversions to and from JSON text, and the errors are compared by kind
 * and exact text. One test walks the list of assigned ids, so a newly assigned id is covered
 * without an edit here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kivo_core/codec/by_schema.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_testing/core/codec_test_util.hpp"
#include "kivo_testing/result.hpp"

namespace kivo_core::codec {
namespace {

using testing::hex;
using Kind = SchemaCodecError::Kind;

// Lets bytes holding JSON be compared with, and passed as, text.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
using testing::bytes_of;

// A list of n sevens as JSON text.
std::string sevens(std::size_t n) {
  // For n = 3 this is [7,7,7]. Each 7 takes one byte in a byte vector, which makes encoded sizes
  // easy to work out.
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "7" : ",7";
  return out + "]";
}

TEST(BySchema, ConvertsAsTheIdsType) {
  struct Case {
    SchemaId id;
    DataFormat format;
    std::string json;
    std::vector<std::uint8_t> bytes;
  };
  // Each row is checked in both directions, so its JSON must be exactly what the writer produces.
  // 300 is 2 * 128 + 44: the varint's first byte is 44 with the continuation bit set (AC), the
  // second is 02.
  const Case cases[] = {
      {0x11b, DataFormat::Postcard, R"({"major":1,"minor":2,"patch":3})", hex("01 02 03")},  // HwVersion
      {0x3, DataFormat::Postcard, "300", hex("ac 02")},                                      // u32
      {0xc, DataFormat::Json, R"("a\n")", bytes_of(R"("a\n")")},                             // String
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(bytes_to_json_text(c.id, c.format, c.bytes).value(), c.json);
    EXPECT_EQ(json_text_to_bytes(c.id, c.format, c.json).value(), c.bytes);
  }
  // Vec<u8> reads the little-endian layout (its bytes), but nothing is written in it.
  EXPECT_EQ(bytes_to_json_text(0x11, DataFormat::LeBytes, hex("01 02 ff")).value(), "[1,2,255]");
  // JSON input: whitespace around the value and any key order.
  EXPECT_EQ(json_text_to_bytes(0x11b, DataFormat::Postcard, R"( {"patch":3,"major":1,"minor":2} )").value(),
            hex("01 02 03"));
}

// Every assigned ID reaches a type whose default value goes through both
// formats and back.
TEST(BySchema, EveryAssignedIdRoundTripsItsDefault) {
  // SchemaTypes::All is needed because the list also holds the hand-written records, which the
  // default selection refuses.
  for (const SchemaId id : assigned_schema_ids()) {
    SCOPED_TRACE(id);
    const auto json = default_value_bytes(id, DataFormat::Json, SchemaTypes::All);
    const auto postcard = default_value_bytes(id, DataFormat::Postcard, SchemaTypes::All);
    // The lines below take the values out of both results, so the test has to stop if either
    // failed.
    ASSERT_TRUE(json.ok() && postcard.ok());
    const std::string text = text_of(json.value());
    EXPECT_EQ(json_text_to_bytes(id, DataFormat::Postcard, text, SchemaTypes::All).value(), postcard.value());
    // The call without a data format must give the same bytes as the one with it, for values that
    // fit both.
    EXPECT_EQ(json_text_to_postcard(id, text, SchemaTypes::All).value(), postcard.value());
    EXPECT_EQ(bytes_to_json_text(id, DataFormat::Postcard, postcard.value(), SchemaTypes::All).value(), text);
    EXPECT_EQ(bytes_to_json_text(id, DataFormat::Json, json.value(), SchemaTypes::All).value(), text);
  }
}

TEST(BySchema, WhichIdsHaveAType) {
  // The hand-written records are not payload types.
  EXPECT_EQ(kivo_testing::error_of(default_value_bytes(0x9001, DataFormat::Json)), SchemaCodecError{});
  // The same id is accepted once all types are asked for.
  EXPECT_EQ(text_of(default_value_bytes(0x9001, DataFormat::Json, SchemaTypes::All).value()), R"({"message":""})");
  // Zero, a gap among the low ids and the highest 16-bit value: asking for all types must not give
  // them a type either.
  for (const SchemaId id : {SchemaId{0}, SchemaId{0x10}, SchemaId{0xffff}}) {
    for (const auto types : {SchemaTypes::Payload, SchemaTypes::All}) {
      EXPECT_EQ(kivo_testing::error_of(bytes_to_json_text(id, DataFormat::Postcard, hex("00"), types)).kind,
                Kind::NoType);
      EXPECT_EQ(kivo_testing::error_of(json_text_to_bytes(id, DataFormat::Postcard, "0", types)).kind, Kind::NoType);
      EXPECT_EQ(kivo_testing::error_of(json_text_to_postcard(id, "0", types)).kind, Kind::NoType);
      EXPECT_EQ(kivo_testing::error_of(default_value_bytes(id, DataFormat::Postcard, types)).kind, Kind::NoType);
    }
  }
}

// The texts are compared in full, so a change of wording or position in a codec shows up here.
TEST(BySchema, ErrorsCarryTheCodecsTexts) {
  constexpr const char* kHwVersion = "kivo_core::schemas::generated::hw_version::HwVersion";
  struct Case {
    SchemaCodecError got;
    Kind kind;
    std::string text;
  };
  // The kind tells which half failed. A JSON text that parses but cannot be written in the target
  // format is an Encode error; bytes or text that cannot be read are a Decode error. Columns count
  // from 1: the object {"major":1} is 11 characters long, and the missing field is noticed at its
  // closing brace. Format number 9 is answered as le_bytes.
  const Case cases[] = {
      {kivo_testing::error_of(json_text_to_bytes(0x1, DataFormat::Postcard, R"("x")")), Kind::Decode,
       R"(invalid type: string "x", expected u8 at line 1 column 3)"},
      {kivo_testing::error_of(json_text_to_postcard(0x11b, R"({"major":1})")), Kind::Decode,
       "missing field `minor` at line 1 column 11"},
      {kivo_testing::error_of(bytes_to_json_text(0x11b, DataFormat::Postcard, hex("01 02"))), Kind::Decode,
       "Hit the end of buffer, expected more data"},
      {kivo_testing::error_of(bytes_to_json_text(0x11b, DataFormat::Json, bytes_of("[1,2,3]x"))), Kind::Decode,
       "trailing characters at line 1 column 8"},
      {kivo_testing::error_of(bytes_to_json_text(0x11b, DataFormat::LeBytes, hex("01 02 03"))), Kind::Decode,
       std::string(kHwVersion) + " does not support le_bytes deserialization"},
      {kivo_testing::error_of(json_text_to_bytes(0x11b, DataFormat::LeBytes, "[1,2,3]")), Kind::Encode,
       std::string(kHwVersion) + " does not support le_bytes serialization"},
      {kivo_testing::error_of(default_value_bytes(0xa, static_cast<DataFormat>(9))), Kind::Encode,
       "f64 does not support le_bytes serialization"},
      {kivo_testing::error_of(json_text_to_bytes(0x11, DataFormat::LeBytes, "[1]")), Kind::Encode,
       "Vec<u8> does not support le_bytes serialization"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.kind, c.kind) << c.text;
    EXPECT_EQ(c.got.text, c.text);
  }
}

// A value is read whole or refused: nothing missing, nothing left over.
TEST(BySchema, CheckBytesWantsTheWholeValue) {
  struct Case {
    const char* what;
    SchemaId id;
    DataFormat format;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> error;  // the Decode text; none when accepted
  };
  // Leftovers are judged by format. In 07 00 00 the first byte has no continuation bit, so the u32
  // ends there and two bytes remain, which is refused. After JSON, a space is accepted but an x is
  // not.
  const Case cases[] = {
      {"bool true", 0xb, DataFormat::Postcard, hex("01"), std::nullopt},
      {"bool, empty", 0xb, DataFormat::Postcard, {}, "Hit the end of buffer, expected more data"},
      {"bool, trailing byte", 0xb, DataFormat::Postcard, hex("01 00"), "trailing bytes: the value takes 1 of 2 bytes"},
      {"u32 varint", 0x3, DataFormat::Postcard, hex("ac 02"), std::nullopt},
      {"u32, trailing bytes", 0x3, DataFormat::Postcard, hex("07 00 00"),
       "trailing bytes: the value takes 1 of 3 bytes"},
      {"record", 0x11b, DataFormat::Postcard, hex("01 02 03"), std::nullopt},
      {"record, short", 0x11b, DataFormat::Postcard, hex("01 02"), "Hit the end of buffer, expected more data"},
      {"JSON text", 0x11b, DataFormat::Json, bytes_of(R"({"major":1,"minor":2,"patch":3} )"), std::nullopt},
      {"JSON, trailing text", 0x11b, DataFormat::Json, bytes_of("[1,2,3]x"), "trailing characters at line 1 column 8"},
      {"bytes, little-endian", 0x11, DataFormat::LeBytes, hex("01 02"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = check_bytes(c.id, c.format, c.bytes);
    if (!c.error) {
      // The streamed text is evaluated only when the check fails, which is when r holds an error.
      EXPECT_TRUE(r.ok()) << r.error().text;
    } else {
      // Stops the test here, because error() below needs a failed result.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), (SchemaCodecError{Kind::Decode, *c.error}));
    }
  }
  // Without a type nothing is checked: the caller decides.
  EXPECT_EQ(check_bytes(0, DataFormat::Postcard, hex("01")).error().kind, Kind::NoType);
}

// Writing by data format stops at the postcard scratch size; the whole
// postcard encoding does not.
TEST(BySchema, PostcardSizeLimit) {
  // A count from 128 to 16383 takes two varint bytes, so n elements need n + 2 bytes, one more
  // than the scratch size. These sums hold only while the scratch size keeps the count in that
  // range.
  const std::size_t n = kPostcardScratchSize - 1;  // two count bytes: one over
  const auto limited = json_text_to_bytes(0x11, DataFormat::Postcard, sevens(n));
  EXPECT_EQ(limited.error(),
            (SchemaCodecError{Kind::Encode, std::string(to_string(PostcardError::SerializeBufferFull))}));
  // One element fewer fills the scratch buffer exactly, so the limit itself is still allowed.
  EXPECT_EQ(json_text_to_bytes(0x11, DataFormat::Postcard, sevens(n - 1)).value().size(), kPostcardScratchSize);
  // The same list that was refused above is encoded whole here.
  EXPECT_EQ(json_text_to_postcard(0x11, sevens(n)).value().size(), n + 2);
}

}  // namespace
}  // namespace kivo_core::codec
