/*
 * Pins the exact JSON text the codec writes and what its reader accepts or refuses. The writer
 * tests compare whole strings, from single floats up to records and long number arrays, so a
 * change of one character fails. The reader tests run tables of inputs through decode_json and
 * compare either the decoded value or the full error text with its line and column. The last test
 * joins both directions: it walks the assigned schema IDs, looks up each type's round trip in the
 * shared table and feeds it seeded random values.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "codec_round_trips.hpp"
#include "kivo_core/codec/json.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_testing/core/codec_test_util.hpp"
#include "kivo_testing/result.hpp"

namespace kivo_core::codec {
namespace {

using namespace kivo_core::schemas;

// Turns a decode into one comparable string. A success yields "<decoded>", which matches none of
// the expected error texts, so an input that is wrongly accepted shows up as a plain mismatch.
template <class T>
std::string json_error(std::string_view in) {
  auto r = decode_json<T>(in);
  return r.ok() ? "<decoded>" : r.error().text();
}

// The rows sit on both sides of each switch between plain and exponent form. For f64, 0.00001 and
// 1e15 stay plain while 1e-6 and 1e16 take an exponent; for f32, 0.000001 and 1e12 stay plain
// while 1e-7 and 1e13 do not. Whole numbers in plain form keep a ".0", and values that are not
// finite become null.
TEST(JsonFloatText, ShortestFormAtOwnPrecision) {
  struct Case {
    double value;
    // Selects the f32 overload. The value is stored as a double in either case and narrowed just
    // before the call.
    bool single;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, false, "0.0"},
      {-0.0, false, "-0.0"},
      {1.0, false, "1.0"},
      {1500.0, false, "1500.0"},
      {12.5, false, "12.5"},
      {0.0015, false, "0.0015"},
      {-0.0015, false, "-0.0015"},
      {0.00001, false, "0.00001"},
      {0.000001, false, "1e-6"},
      {1e15, false, "1000000000000000.0"},
      {1e16, false, "1e+16"},
      {1.5e-7, false, "1.5e-7"},
      {2.5e300, false, "2.5e+300"},
      {0.1, false, "0.1"},
      {1.0 / 3, false, "0.3333333333333333"},
      {5e-324, false, "5e-324"},
      {std::nan(""), false, "null"},
      {-inf, false, "null"},
      {0.1, true, "0.1"},
      {0.000001, true, "0.000001"},
      {0.0000001, true, "1e-7"},
      {1e12, true, "1000000000000.0"},
      {1e13, true, "1e+13"},
      {-90.0, true, "-90.0"},
      {16777216.0, true, "16777216.0"},
      {3.4028234663852886e38, true, "3.4028235e+38"},
      {inf, true, "null"},
  };
  for (const auto& c : cases) {
    // The cast picks the overload and with it the precision. 0.1 narrowed to f32 must still print
    // "0.1"; printed as a double, that same float would read 0.10000000149011612.
    const std::string got = c.single ? float_text(static_cast<float>(c.value)) : float_text(c.value);
    // The width is part of the message because some values, such as 0.1, appear in the table for
    // both widths.
    EXPECT_EQ(got, c.text) << c.value << (c.single ? " f32" : " f64");
  }
}

TEST(JsonWriter, CompactRecordsInDeclarationOrder) {
  EXPECT_EQ(encode_json(FrameHeader{7, 300, "imu"}), R"({"seq":7,"timestamp_us":300,"frame_id":"imu"})");
  Pose p = default_pose();
  p.position = {1.0f, -2.5f, 0.1f};
  // The position is a fixed array and is written as a JSON array, while the orientation is a
  // record and is written as an object with keys.
  EXPECT_EQ(encode_json(p), R"({"position":[1.0,-2.5,0.1],"orientation":{"x":0.0,"y":0.0,"z":0.0,"w":1.0}})");
  // Writing NaN or infinity as null cannot be undone: the reader refuses null for an f32, as
  // ErrorsWithPositions checks.
  EXPECT_EQ(encode_json(Vector3{std::nanf(""), 1.0f, -INFINITY}), R"({"x":null,"y":1.0,"z":null})");
  EXPECT_EQ(encode_json(Vec<u8>{0, 1, 255}), "[0,1,255]");
  EXPECT_EQ(encode_json(Vec<f64>{}), "[]");
  // The extremes of both 64-bit types must come out digit for digit. A path through double would
  // lose the low digits, since a double holds only 53 significant bits.
  EXPECT_EQ(encode_json(i64{std::numeric_limits<std::int64_t>::min()}), "-9223372036854775808");
  EXPECT_EQ(encode_json(u64{std::numeric_limits<std::uint64_t>::max()}), "18446744073709551615");
  EXPECT_EQ(encode_json(Option<u32>{}), "null");
  EXPECT_EQ(encode_json(true), "true");
  // An empty list is still written as [], not left out, so the reader finds the field it requires.
  EXPECT_EQ(encode_json(FrameTransforms{}, 128), R"({"transforms":[]})");
}

// Number arrays of any length, longer ones formatted in several pieces, are
// the elements' own texts between commas, appended to what the text held.
TEST(JsonWriter, NumberArraysOfAnyLength) {
  // Builds the expected text one element at a time, so the array writer is checked against the
  // single-number formatter and not against itself.
  auto joined = [](const auto& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) s += ',';
      // std::to_string prints the byte as a number; appending the u8 directly would add it as a
      // character. The decay_t strips the const reference from decltype(v), without which
      // value_type could not be named.
      if constexpr (std::is_same_v<typename std::decay_t<decltype(v)>::value_type, u8>) s += std::to_string(v[i]);
      else s += float_text(v[i]);
    }
    return s + "]";
  };
  // Length 0 checks the bare brackets and 1 the absence of a comma; 31, 32 and 33 straddle a power
  // of two, and the last lengths give texts of many kilobytes.
  for (const std::size_t n : {0u, 1u, 31u, 32u, 33u, 100u, 744u, 3001u}) {
    Vec<f32> f(n);
    Vec<f64> d(n);
    Vec<u8> b(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Mostly the longest texts, with short ones between.
      f[i] = i % 3 == 0 ? 0.5f : -1.17549435e-38f * static_cast<float>(i + 1);
      d[i] = i % 3 == 0 ? 2.0 : -2.2250738585072014e-308 * static_cast<double>(i + 1);
      // The larger values run from 200 to 249, so they have three digits and still fit a u8.
      b[i] = static_cast<u8>(i % 3 == 0 ? 7 : 200 + i % 50);
    }
    // The buffer starts out non-empty to show that encode_json_append adds to it and does not
    // overwrite it.
    std::string out = "prefix:";
    encode_json_append(f, out);
    EXPECT_EQ(out, "prefix:" + joined(f)) << n;
    EXPECT_EQ(encode_json(d), joined(d)) << n;
    EXPECT_EQ(encode_json(b), joined(b)) << n;
    // Only finite floats are used here, so the values read back can be compared with ==.
    auto back = decode_json<Vec<f32>>(encode_json(f));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, f) << n;
  }
}

TEST(JsonWriter, StringEscapes) {
  const String s = "q\" b\\ /\b\f\n\r\t\x01\x1f\x7f é中";
  // Quote, backslash and the bytes below 0x20 are escaped, with the short form where JSON has one.
  // The slash, 0x7f and the UTF-8 text pass through unchanged.
  EXPECT_EQ(encode_json(s), "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é中\"");
  // The count constructor is needed because a literal "\0" would be taken as an empty C string.
  EXPECT_EQ(encode_json(String(1, '\0')), "\"\\u0000\"");
  EXPECT_EQ(*decode_json<String>(encode_json(s)), s);
  // The reader also takes forms the writer does not choose for these characters. The pair d83d
  // de00 combines to 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, a single code point.
  EXPECT_EQ(*decode_json<String>(R"("\u00e9\u4e2d\ud83d\ude00\/")"), "é中😀/");
}

// Columns start at 1 and a newline starts the count afresh. A wrong value is reported at the last
// byte read of it: in {"major":256 the digits fill columns 10 to 12, so the error names 12. A
// missing field is only known at the closing bracket, and the first one in declaration order is
// named.
TEST(JsonReader, ErrorsWithPositions) {
  struct Case {
    // Points to an instance of json_error, which lets one table mix target types.
    std::string (*decode)(std::string_view);
    std::string input;
    const char* error;
  };
  // The spelling of a number decides its kind before the target type is looked at. 1e2 and 1.0 are
  // floating point, so u8 refuses them although their values would fit, and so is -0.
  // 9223372036854775808 still fits a u64 and counts as an integer out of range for i64, whereas
  // 18446744073709551616 has already become floating point. Values under unknown keys are skipped
  // but still checked for syntax, as the last row shows.
  const Case cases[] = {
      // Record shape.
      {json_error<FrameHeader>, R"({"seq":1,"timestamp_us":2})", "missing field `frame_id` at line 1 column 26"},
      {json_error<FrameHeader>, R"({"frame_id":"a"})", "missing field `seq` at line 1 column 16"},
      {json_error<FrameHeader>, R"({"seq":1,"seq":1,"timestamp_us":2,"frame_id":""})",
       "duplicate field `seq` at line 1 column 14"},
      {json_error<FrameHeader>, "{\n\"seq\":1,\n\"seq\":2}", "duplicate field `seq` at line 3 column 5"},
      {json_error<Vector3>, "[1,2]", "invalid length 2, expected struct Vector3 with 3 elements at line 1 column 5"},
      {json_error<FrameTransforms>, "[]",
       "invalid length 0, expected struct FrameTransforms with 1 element at line 1 column 2"},
      {json_error<Vector3>, "[1,2,3,4]", "trailing characters at line 1 column 8"},
      {json_error<Vector3>, "[1,2,3,]", "trailing comma at line 1 column 8"},
      {json_error<Vector3>, R"({"x":1,"y":2,"z":3} x)", "trailing characters at line 1 column 21"},
      {json_error<Vector3>, R"({"x":1,"y":2,"z":3,})", "trailing comma at line 1 column 20"},
      {json_error<Vector3>, "5", "invalid type: integer `5`, expected struct Vector3 at line 1 column 1"},
      {json_error<Pose>, R"("pose")", "invalid type: string \"pose\", expected struct Pose at line 1 column 6"},
      {json_error<Pose>, "null", "invalid type: null, expected struct Pose at line 1 column 4"},
      {json_error<Pose>, "", "EOF while parsing a value at line 1 column 0"},
      // Field kinds.
      {json_error<Vector3>, R"({"x":null,"y":0.0,"z":0.0})", "invalid type: null, expected f32 at line 1 column 9"},
      {json_error<HwVersion>, R"({"major":256,"minor":0,"patch":0})",
       "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {json_error<HwVersion>, R"({"major":-1,"minor":0,"patch":0})",
       "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {json_error<HwVersion>, R"({"major":1.0,"minor":0,"patch":0})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
      {json_error<HwVersion>, R"({"major":1e2,"minor":0,"patch":0})",
       "invalid type: floating point `100.0`, expected u8 at line 1 column 12"},
      {json_error<HwVersion>, R"({"major":true,"minor":0,"patch":0})",
       "invalid type: boolean `true`, expected u8 at line 1 column 13"},
      {json_error<i64>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {json_error<u64>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
      {json_error<i32>, "-0", "invalid type: floating point `-0.0`, expected i32 at line 1 column 2"},
      {json_error<HmsErrorHistoryEntry>, R"([1,2,1])",
       "invalid type: integer `1`, expected a boolean at line 1 column 6"},
      {json_error<FrameHeader>, R"({"seq":1,"timestamp_us":2,"frame_id":5})",
       "invalid type: integer `5`, expected a string at line 1 column 38"},
      {json_error<ControlModeVec>, R"({"joints":"abc"})",
       "invalid type: string \"abc\", expected a sequence at line 1 column 15"},
      {json_error<ControlModeVec>, R"({"joints":[0,1,256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 18"},
      {json_error<Pose>, R"({"position":{},"orientation":[0,0,0,1]})",
       "invalid type: map, expected an array of length 3 at line 1 column 12"},
      {json_error<Pose>, R"({"position":[1,2],"orientation":[0,0,0,1]})",
       "invalid length 2, expected an array of length 3 at line 1 column 17"},
      {json_error<f64>, "1e400", "number out of range at line 1 column 5"},
      // Syntax.
      {json_error<Vector3>, R"({"x" 1})", "expected `:` at line 1 column 6"},
      {json_error<Vector3>, R"({x:1})", "key must be a string at line 1 column 2"},
      {json_error<Vector3>, R"({"x":1 "y":2})", "expected `,` or `}` at line 1 column 8"},
      {json_error<Vec<u8>>, "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {json_error<Vec<u8>>, "[1,2", "EOF while parsing a list at line 1 column 4"},
      {json_error<Vec<u8>>, "[1,]", "trailing comma at line 1 column 4"},
      {json_error<Vector3>, R"({"x":1)", "EOF while parsing an object at line 1 column 6"},
      {json_error<u8>, "01", "invalid number at line 1 column 2"},
      {json_error<f32>, "1.", "EOF while parsing a value at line 1 column 2"},
      {json_error<f32>, "-x", "invalid number at line 1 column 2"},
      {json_error<bool>, "tru", "EOF while parsing a value at line 1 column 3"},
      {json_error<bool>, "trux", "expected ident at line 1 column 4"},
      {json_error<String>, R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {json_error<String>, R"("\q")", "invalid escape at line 1 column 3"},
      {json_error<String>, R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {json_error<String>, "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {json_error<String>, "\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {json_error<Vector3>, R"({"q":[1,{"a":]},"x":1})", "expected value at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.error) << c.input;
}

// An f32 is rounded once, from the text straight to binary32 (through a
// double, the first text would round to 1.0); beyond the float range it
// narrows to infinity or zero, beyond the double range it is an error.
TEST(JsonReader, F32TextsRoundOnceAndNarrowBeyondTheRange) {
  struct Case {
    const char* text;
    // Bits are compared and not floats because -0.0 == 0.0 would hide a lost sign in the "-1e-50"
    // row.
    std::uint32_t bits;
  };
  // The first text lies just above 1 + 2^-24, the midpoint between 1.0 and the next float, so it
  // must round up; the second is that midpoint exactly and goes to the even neighbour.
  // 18446744073709551616 is 2^64, one more than a u64 holds, yet a float accepts it.
  const Case cases[] = {
      {"1.0000000596046448", 0x3f800001},
      {"1.000000059604644775390625", 0x3f800000},  // the tie: to even
      {"0.1", 0x3dcccccd},
      {"-2.5e-3", 0xbb23d70a},
      {"3.4028235e38", 0x7f7fffff},
      {"7", 0x40e00000},
      {"-7", 0xc0e00000},
      {"1e39", 0x7f800000},
      {"-1e39", 0xff800000},
      {"1e-50", 0x00000000},
      {"-1e-50", 0x80000000},
      {"1e-45", 0x00000001},
      {"18446744073709551616", 0x5f800000},
  };
  for (const auto& c : cases) {
    auto v = decode_json<f32>(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*v), c.bits) << c.text;
    // The same inside a sequence, where the reader goes on after the number.
    const std::string seq = std::string("[") + c.text + ", " + c.text + "]";
    auto s = decode_json<Vec<f32>>(seq);
    ASSERT_TRUE(s.ok()) << seq << ": " << s.error().text();
    ASSERT_EQ(s->size(), 2u);
    // The second element is the one checked: it comes out right only if the reader stopped at the
    // correct byte after the first number.
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*s)[1]), c.bits) << seq;
  }
  EXPECT_EQ(json_error<f32>("1e400"), "number out of range at line 1 column 5");
  // The opening "[0.5," takes five columns and "-1e400" the next six, so the error falls on column
  // 11.
  EXPECT_EQ(json_error<Vec<f32>>("[0.5,-1e400]"), "number out of range at line 1 column 11");
}

TEST(JsonReader, NestingAllowanceOf128Levels) {
  // The record's object is the first level; unknown keys may hold values
  // nested up to the allowance, and one level more fails.
  auto text = [](int depth) {
    // The record's own object uses up one level, so depth - 1 brackets are added: text(128) holds
    // 127 nested arrays.
    return R"({"timestamp_ms":1,"data":[],"skip":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(decode_json<DeviceLog>(text(128)).ok());
  EXPECT_EQ(kivo_testing::error_of(decode_json<DeviceLog>(text(129))).message, "recursion limit exceeded");
  // The same limit reached through objects. The loops run depth - 1 times around an innermost 0,
  // so objects(3) gives {"k":{"k":0}} under "skip".
  auto objects = [](int depth) {
    std::string s = R"({"timestamp_ms":1,"data":[],"skip":)";
    for (int i = 1; i < depth; ++i) s += R"({"k":)";
    s += "0";
    for (int i = 1; i < depth; ++i) s += "}";
    return s + "}";
  };
  EXPECT_TRUE(decode_json<DeviceLog>(objects(128)).ok());
  EXPECT_EQ(kivo_testing::error_of(decode_json<DeviceLog>(objects(129))).message, "recursion limit exceeded");
}

TEST(JsonReader, KeyedAndPositionalForms) {
  const FrameHeader want{7, 300, "imu"};
  const char* same[] = {
      R"({"seq":7,"timestamp_us":300,"frame_id":"imu"})",
      R"( { "frame_id" : "imu" , "timestamp_us" : 300 , "seq" : 7 } )",
      "\n\t{\"timestamp_us\":300,\"extra\":{\"a\":[1,{\"b\":null}],\"c\":\"}\"},\"seq\":7,\"frame_id\":\"imu\"}\r\n",
      R"({"s\u0065q":7,"timestamp_us":300,"frame_id":"\u0069mu","Seq":"ignored"})",
      R"([7,300,"imu"])",
  };
  for (const char* text : same) {
    auto r = decode_json<FrameHeader>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
    EXPECT_EQ(*r, want) << text;
  }
  // The keys are exact: case and trailing characters count.
  EXPECT_EQ(json_error<FrameHeader>(R"({"Seq":7,"seq_":7,"timestamp_us":300,"frame_id":""})"),
            "missing field `seq` at line 1 column 51");
  // Floats accept integers; nested records accept either form.
  auto q = decode_json<Quaternion<f32>>("[0, 0, 0, 1]");
  ASSERT_TRUE(q.ok());
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(*q, (Quaternion<f32>{0, 0, 0, 1}));
}

// Random values of every type with a schema ID, finite floats: the JSON text
// reads back to the same value (codec_round_trips.hpp).
TEST(Json, SeededRoundTripsOfEveryType) {
  // The fixed seed makes a failure repeatable. Floats must be finite because the others are
  // written as null, which does not read back.
  testing::RandomValues gen(0x15011, /*finite_floats=*/true);
  std::size_t types = 0;
  for (SchemaId id : assigned_schema_ids()) {
    const auto* trips = testing::round_trips_of(id);
    // Stops the test before the null pointer would be used on the next line.
    ASSERT_NE(trips, nullptr) << "no round trips for schema ID " << id;
    trips->json(gen);
    ++types;
  }
  // Guards against an ID list that shrinks or comes back empty, which the loop alone would pass.
  // The count has to change along with the set of assigned IDs.
  EXPECT_EQ(types, 122u);
}

}  // namespace
}  // namespace kivo_core::codec
