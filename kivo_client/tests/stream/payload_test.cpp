// The payload codec by data format: the three decode paths and their log
// lines, the 4096-byte postcard limit, the refused little-endian encodes, the
// JSON nesting limit, and a round trip through every payload type.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/stream/payload.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::stream {
namespace {

using kivo::log::Level;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kPostcard = DataFormat::Postcard;
constexpr auto kJson = DataFormat::Json;
constexpr auto kLe = DataFormat::LeBytes;
// A format number made by cast. Decoding and encoding are expected to treat it just like kLe, so
// it takes the same branch and gives the same messages.
constexpr auto kFormat7 = static_cast<DataFormat>(7);

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The debug lines written under the codec's target, in order.
std::vector<std::string> codec_lines(const kivo::log::CaptureSink& sink) {
  // Target and level are checked here for each line, so callers compare only the text. A line with
  // the wrong target or level fails the test but is still returned.
  std::vector<std::string> out;
  for (const auto& l : sink.lines()) {
    EXPECT_EQ(l.target, log_target::kStream);
    EXPECT_EQ(l.level, Level::Debug) << l.message;
    out.push_back(l.message);
  }
  return out;
}

// The fields set here have distinct values, so a lost or swapped one shows in a comparison. Each
// call builds an equal record, which lets tests compare a decoded one with a fresh call.
schemas::ImuData sample_imu() {
  schemas::ImuData m;
  m.header.seq = 300;
  m.header.timestamp_us = 1'700'000'000'000'000;
  m.header.frame_id = "imu_0";
  m.orientation.w = 1.0;
  m.angular_velocity.x = -0.25;
  m.linear_acceleration.z = 9.81;
  m.orientation_covariance[4] = 0.5;
  return m;
}

// ---- decoding ------------------------------------------------------------------

// One decode of a u32 or of Vec<u8>: the outcome and the lines it writes.
struct DecodeCase {
  const char* name;
  bool as_bytes;  // Vec<u8> instead of u32
  DataFormat format;
  Bytes payload;
  std::optional<std::uint32_t> number;  // u32: the value expected, none for an error
  std::optional<Bytes> bytes;           // Vec<u8>: the value expected, none for an error
  // The exact messages expected, in order. Empty means that nothing may be written, which also
  // holds for a postcard payload that fails to decode.
  std::vector<std::string> lines;
};

TEST(DecodePayload, EdgeCases) {
  // Worked values: AC 02 is a varint, 0x2C + (2 << 7) = 44 + 256 = 300, and the two FF bytes after
  // it are left over. In "42 x" the stray character is the fourth, hence column 4; an empty text
  // has read nothing, hence column 0. The bytes 2 9 8 7 are all data in the little-endian layout,
  // but in postcard the 2 is a length, 9 and 8 are the data and 7 is left over.
  const std::vector<DecodeCase> cases = {
      {"postcard ignores trailing bytes", false, kPostcard, {0xAC, 0x02, 0xFF, 0xFF}, 300u, {}, {}},
      {"json with surrounding whitespace", false, kJson, text_bytes(" \n\t 42 \r\n "), 42u, {}, {}},
      {"json followed by another character",
       false,
       kJson,
       text_bytes("42 x"),
       {},
       {},
       {"JSON deserialize error: trailing characters at line 1 column 4"}},
      {"json followed by a second value",
       false,
       kJson,
       text_bytes("42 43"),
       {},
       {},
       {"JSON deserialize error: trailing characters at line 1 column 4"}},
      {"json of the wrong type",
       false,
       kJson,
       text_bytes("\"42\""),
       {},
       {},
       {"JSON deserialize error: invalid type: string \"42\", expected u32 at line 1 column 4"}},
      {"empty postcard payload of a scalar", false, kPostcard, {}, {}, {}, {}},
      {"empty json payload",
       false,
       kJson,
       {},
       {},
       {},
       {"JSON deserialize error: EOF while parsing a value at line 1 column 0"}},
      {"scalar in the little-endian layout",
       false,
       kLe,
       {1, 0, 0, 0},
       {},
       {},
       {"LE bytes deserialize error: u32 does not support le_bytes deserialization"}},
      {"format 7 takes the little-endian path",
       false,
       kFormat7,
       {1, 0, 0, 0},
       {},
       {},
       {"LE bytes deserialize error: u32 does not support le_bytes deserialization"}},
      {"bytes in the little-endian layout are the payload", true, kLe, {2, 9, 8, 7}, {}, Bytes{2, 9, 8, 7}, {}},
      {"bytes under format 7 likewise", true, kFormat7, {2, 9, 8, 7}, {}, Bytes{2, 9, 8, 7}, {}},
      {"empty little-endian bytes", true, kLe, {}, {}, Bytes{}, {}},
      {"bytes in postcard are length-prefixed", true, kPostcard, {2, 9, 8, 7}, {}, Bytes{9, 8}, {}},
      {"bytes as a json list", true, kJson, text_bytes("[1, 2,255]"), {}, Bytes{1, 2, 255}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that lines of an earlier case can't be counted in this one.
    kivo::log::ScopedCapture log(Level::Debug);
    // The type to decode is a template argument, so the two kinds of case need a branch each. A
    // failed ASSERT in either one ends the whole test, not just this case.
    if (c.as_bytes) {
      auto got = decode_payload<schemas::Vec<schemas::u8>>(c.payload, c.format);
      if (c.bytes) {
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(*got, *c.bytes);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), ClientError(ClientError::DeserializeError{}));
      }
    } else {
      auto got = decode_payload<schemas::u32>(c.payload, c.format);
      if (c.number) {
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(*got, *c.number);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), ClientError(ClientError::DeserializeError{}));
      }
    }
    EXPECT_EQ(codec_lines(log.sink()), c.lines);
  }
}

TEST(DecodePayload, PostcardRecordFollowedByExtraBytes) {
  kivo::log::ScopedCapture log(Level::Debug);
  Bytes payload = kivo_core::codec::encode_postcard(sample_imu());
  // Postcard has no end mark: the decoder stops after the last field, and these four bytes are
  // never looked at.
  payload.insert(payload.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  auto got = decode_payload<schemas::ImuData>(payload, kPostcard);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, sample_imu());
  EXPECT_TRUE(log->lines().empty());
}

TEST(DecodePayload, TruncatedPostcardIsSilent) {
  kivo::log::ScopedCapture log(Level::Debug);
  Bytes payload = kivo_core::codec::encode_postcard(sample_imu());
  // Without its last byte the record ends inside or before its last field. This gives the same
  // error value as bad JSON, but no log line.
  payload.pop_back();
  auto got = decode_payload<schemas::ImuData>(payload, kPostcard);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ClientError(ClientError::DeserializeError{}));
  EXPECT_TRUE(log->lines().empty());
}

TEST(DecodePayload, JsonRecordWithWhitespaceAndGarbage) {
  const std::string text = kivo_core::codec::encode_json(sample_imu());
  {
    kivo::log::ScopedCapture log(Level::Debug);
    // Whitespace is accepted on both sides of the document, line breaks included.
    auto got = decode_payload<schemas::ImuData>(text_bytes("\n  " + text + "  \n"), kJson);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, sample_imu());
    EXPECT_TRUE(log->lines().empty());
  }
  {
    kivo::log::ScopedCapture log(Level::Debug);
    auto got = decode_payload<schemas::ImuData>(text_bytes(text + "}"), kJson);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ClientError(ClientError::DeserializeError{}));
    EXPECT_EQ(codec_lines(log.sink()),
              std::vector<std::string>{
                  fmt::format("JSON deserialize error: trailing characters at line 1 column {}", text.size() + 1)});
  }
}

TEST(DecodePayload, JsonWithInvalidUtf8InAString) {
  kivo::log::ScopedCapture log(Level::Debug);
  // FF can't occur anywhere in UTF-8, so the string is invalid although its quotes are in place.
  const Bytes payload = {'"', 'a', 0xFF, 'b', '"'};
  auto got = decode_payload<schemas::String>(payload, kJson);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ClientError(ClientError::DeserializeError{}));
  const auto lines = codec_lines(log.sink());
  ASSERT_EQ(lines.size(), 1u);
  // Only the prefix is compared; the reason given after it is left open here.
  EXPECT_TRUE(lines[0].starts_with("JSON deserialize error: ")) << lines[0];
}

TEST(DecodePayload, RecordInTheLittleEndianLayoutIsRefusedWithItsFullName) {
  for (const auto format : {kLe, kFormat7}) {
    kivo::log::ScopedCapture log(Level::Debug);
    // The payload is a well-formed postcard record, so it is the type that gets refused, not the
    // bytes. The message carries the record's full path, whereas a scalar appears by its short
    // name, such as u32.
    auto got = decode_payload<schemas::ImuData>(kivo_core::codec::encode_postcard(sample_imu()), format);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ClientError(ClientError::DeserializeError{}));
    EXPECT_EQ(codec_lines(log.sink()),
              std::vector<std::string>{"LE bytes deserialize error: kivo_core::schemas::generated::imu_data::ImuData "
                                       "does not support le_bytes deserialization"});
  }
}

TEST(DecodePayload, DebugLinesOnlyAtDebugLevel) {
  // At Info the same kinds of failure as in EdgeCases still return an error; just their debug
  // lines are missing.
  kivo::log::ScopedCapture log(Level::Info);
  EXPECT_FALSE(decode_payload<schemas::u32>(text_bytes("x"), kJson).ok());
  EXPECT_FALSE(decode_payload<schemas::u32>(Bytes{1}, kLe).ok());
  EXPECT_TRUE(log->lines().empty());
}

// A JSON document that nests `depth` containers: an object for the record
// itself, holding an unknown key whose value is depth - 1 nested lists.
Bytes nested_document(int depth) {
  // A depth of 3 gives {"extra":[[]],"joints":[1.5]}: the object and two lists. The substr(1)
  // drops the opening brace of the encoded record, since the new text brings its own. The depth
  // must be at least 2, because with 1 there is no list and the key would have no value.
  const std::string json = kivo_core::codec::encode_json(schemas::EffortLimitVec{{1.5f}});
  std::string lists(static_cast<std::size_t>(depth - 1), '[');
  lists.append(static_cast<std::size_t>(depth - 1), ']');
  return text_bytes("{\"extra\":" + lists + "," + json.substr(1));
}

TEST(DecodePayload, JsonNestedBeyondTheLimitIsRefused) {
  {
    kivo::log::ScopedCapture log(Level::Debug);
    // A document exactly at the limit still decodes: the unknown key is skipped with all its
    // lists, and the joints that follow it are read.
    auto got = decode_payload<schemas::EffortLimitVec>(nested_document(kJsonNestingLimit), kJson);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->joints, std::vector<float>{1.5f});
    EXPECT_TRUE(log->lines().empty());
  }
  {
    kivo::log::ScopedCapture log(Level::Debug);
    auto got = decode_payload<schemas::EffortLimitVec>(nested_document(kJsonNestingLimit + 1), kJson);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ClientError(ClientError::DeserializeError{}));
    EXPECT_EQ(codec_lines(log.sink()),
              std::vector<std::string>{"JSON deserialize error: recursion limit exceeded at line 1 column 137"});
  }
  {
    // Far deeper than a reader that recursed could take.
    kivo::log::ScopedCapture log(Level::Debug);
    // The lists are never closed, so a reader that went on to the end would report a different
    // error. The expected message shows that it stops early: {"extra": takes 9 columns, and column
    // 137 is the 128th opening bracket.
    auto got = decode_payload<schemas::EffortLimitVec>(text_bytes("{\"extra\":" + std::string(1'000'000, '[')), kJson);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(codec_lines(log.sink()),
              std::vector<std::string>{"JSON deserialize error: recursion limit exceeded at line 1 column 137"});
  }
}

// ---- encoding ------------------------------------------------------------------

TEST(EncodePayload, PostcardHasItsExactLengthUpTo4096Bytes) {
  kivo::log::ScopedCapture log(Level::Debug);
  // A double takes 8 bytes in postcard, with no length in front. The capacity is checked as well,
  // so the result may not hold spare room from a larger buffer.
  auto small = encode_payload(2.5, kPostcard);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->size(), 8u);
  EXPECT_EQ(small->capacity(), 8u);

  // A 4094-byte text takes a two-byte length: 4096 bytes in all.
  const std::string fits(4094, 'k');
  auto at_limit = encode_payload(fits, kPostcard);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->size(), 4096u);
  EXPECT_EQ(*at_limit, kivo_core::codec::encode_postcard(fits));

  // One character more gives 2 + 4095 = 4097 bytes, just over the limit. The refusal comes as an
  // error value without a log line.
  auto over = encode_payload(std::string(4095, 'k'), kPostcard);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), ClientError(ClientError::SerializeError{}));
  EXPECT_TRUE(log->lines().empty());
}

TEST(EncodePayload, JsonIsTheCompactText) {
  auto text = encode_payload(schemas::EffortLimitVec{{1.5f, -2.0f}}, kJson);
  ASSERT_TRUE(text.ok());
  // No spaces between the tokens, and a whole number in a float field keeps its ".0", so that it
  // still reads as a float.
  EXPECT_EQ(std::string(text->begin(), text->end()), R"({"joints":[1.5,-2.0]})");
  auto flag = encode_payload(true, kJson);
  ASSERT_TRUE(flag.ok());
  EXPECT_EQ(std::string(flag->begin(), flag->end()), "true");
}

// The little-endian layout of each written type, under format 2 and 7.
template <class T>
void expect_le_encode_refused(const T& value, std::string_view name) {
  // A failed ASSERT leaves only this helper, so the caller goes on with its next type.
  for (const auto format : {kLe, kFormat7}) {
    SCOPED_TRACE(name);
    kivo::log::ScopedCapture log(Level::Debug);
    auto got = encode_payload(value, format);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ClientError(ClientError::SerializeError{}));
    EXPECT_EQ(codec_lines(log.sink()),
              std::vector<std::string>{
                  fmt::format("LE bytes serialize error: {} does not support le_bytes serialization", name)});
  }
}

TEST(EncodePayload, LittleEndianLayoutIsRefused) {
  // The names are those that the messages use, not the C++ ones: double is "f64" and std::string
  // is "String". Records give their full path.
  expect_le_encode_refused(1.0, "f64");
  expect_le_encode_refused(std::string("x"), "String");
  expect_le_encode_refused(true, "bool");
  expect_le_encode_refused(schemas::MitParams{}, "kivo_core::schemas::generated::mit_params::MitParams");
  expect_le_encode_refused(schemas::EffortLimitVec{},
                           "kivo_core::schemas::generated::effort_limit_vec::EffortLimitVec");
  expect_le_encode_refused(schemas::JointCommandFrame{},
                           "kivo_core::schemas::generated::joint_command_frame::JointCommandFrame");
}

// ---- every payload type ----------------------------------------------------------

TEST(PayloadCodec, EveryPayloadTypeRoundTripsInPostcardAndJson) {
  int types = 0;
  for (const auto id : kivo_core::assigned_schema_ids()) {
    // The lambda is compiled once for each payload type and gets the type through its tag. A
    // failed ASSERT inside it returns from the lambda alone, so the loop goes on with the next id.
    kivo_core::with_payload_type(id, [&](auto tag) {
      using T = typename decltype(tag)::type;
      SCOPED_TRACE(kivo_core::schema_type_name(id));
      // Counted inside the lambda, so an id for which it isn't called is missing from the total.
      ++types;
      for (const auto format : {kPostcard, kJson}) {
        auto bytes = encode_payload(T{}, format);
        ASSERT_TRUE(bytes.ok());
        auto back = decode_payload<T>(*bytes, format);
        ASSERT_TRUE(back.ok());
        EXPECT_TRUE(*back == T{});
      }
      // In the little-endian layout only the byte vector can be decoded, and for it an empty
      // payload is a valid, empty value. The parentheses around is_same_v keep the macro from
      // splitting its arguments at the comma.
      EXPECT_EQ(decode_payload<T>(Bytes{}, kLe).ok(), (std::is_same_v<T, schemas::Vec<schemas::u8>>));
    });
  }
  // Fixed on purpose as a number: adding or removing a payload type has to change it here too.
  EXPECT_EQ(types, 119);
}

}  // namespace
}  // namespace kivo_client::stream
