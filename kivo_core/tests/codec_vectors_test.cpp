// The serialized forms of the record families, byte for byte and text for
// text, and the errors that their particular fields produce.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "kivo_core/codec/aux_records.hpp"
#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_testing/core/codec_test_util.hpp"
#include "kivo_testing/result.hpp"

namespace kivo_core::codec {
namespace {

using namespace kivo_core::schemas;
using testing::hex;
using testing::to_hex;

// v encodes to exactly these bytes, and the bytes decode to v.
template <class T>
void expect_postcard(const T& v, std::string_view bytes) {
  // Both sides go through to_hex, so a mismatch prints as readable hex and the expected bytes take
  // the same format as the encoded ones.
  EXPECT_EQ(to_hex(encode_postcard(v)), to_hex(hex(bytes))) << type_notation<T>();
  auto back = decode_postcard<T>(hex(bytes));
  // ASSERT returns from this helper alone, which avoids reading a failed result; the calling test
  // carries on with its next line.
  ASSERT_TRUE(back.ok()) << type_notation<T>() << ": " << to_string(back.error());
  // Compares with ==, so a record holding a NaN cannot go through this helper. Such records are
  // compared by their encoded bytes instead.
  EXPECT_EQ(*back, v) << type_notation<T>();
}

// v writes exactly this text, and the text reads back as v.
template <class T>
void expect_json(const T& v, std::string_view text) {
  EXPECT_EQ(encode_json(v), text) << type_notation<T>();
  // Reads the given text and not the writer's output, so a writer fault and a reader fault show up
  // separately.
  auto back = decode_json<T>(text);
  ASSERT_TRUE(back.ok()) << text << ": " << back.error().text();
  EXPECT_EQ(*back, v) << text;
}

// Reads a text that must be valid. On failure it records the error and returns a default T, so the
// caller can still look at a field of the result without touching a failed one.
template <class T>
T json_ok(std::string_view text) {
  auto r = decode_json<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : T{};
}

// The error message of a JSON text that must not read (position aside).
template <class T>
std::string json_message(std::string_view text) {
  auto r = decode_json<T>(text);
  return r.ok() ? "<decoded>" : r.error().message;
}

// Gives the decode error. WontImplement stands for "decoded after all": none of the tests here
// expects that code, so an unexpected success fails the comparison.
template <class T>
PostcardError postcard_error(const std::vector<std::uint8_t>& bytes) {
  auto r = decode_postcard<T>(bytes);
  return r.ok() ? PostcardError::WontImplement : r.error();
}

// s with the first occurrence of `from` replaced.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // std::string::replace throws for a position past the end, so a missing `from` is reported by
  // the EXPECT above and the string comes back unchanged.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Joins n copies of s with sep between them and none at the ends: repeat("0", 3) gives "0,0,0",
// and n = 0 gives an empty string.
std::string repeat(std::string_view s, int n, std::string_view sep = ",") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i != 0) out += sep;
    out += s;
  }
  return out;
}

// ---- shared rules -----------------------------------------------------------

TEST(RecordForms, FrameHeaderExample) {
  // 300 needs two varint bytes: its low seven bits are 44, which with the continuation bit is ac,
  // and the rest is 2. The string is its length, 03, followed by its bytes.
  const FrameHeader h{7, 300, "imu"};
  expect_postcard(h, "07 ac 02 03 69 6d 75");
  expect_json(h, R"({"seq":7,"timestamp_us":300,"frame_id":"imu"})");
  // Bytes after the record are ignored; one byte short is the end of input.
  EXPECT_EQ(*decode_postcard<FrameHeader>(hex("07 ac 02 03 69 6d 75 ff ff")), h);
  // The length byte still promises three characters but only two follow.
  EXPECT_EQ(postcard_error<FrameHeader>(hex("07 ac 02 03 69 6d")), PostcardError::DeserializeUnexpectedEnd);
}

// Pins rules of the two readers that hold whatever the record: null, repeated and missing keys,
// text after the value, and integer ranges.
TEST(RecordForms, ReaderEdgeCases) {
  // NaN written as null does not read back.
  EXPECT_EQ(encode_json(Vector3{NAN, 0, 0}), R"({"x":null,"y":0.0,"z":0.0})");
  // Column 9 is the last letter of null: {"x": takes five columns and the word ends at the ninth.
  EXPECT_EQ(kivo_testing::error_of(decode_json<Vector3>(encode_json(Vector3{NAN, 0, 0}))).text(),
            "invalid type: null, expected f32 at line 1 column 9");
  // A key named twice fails even when both values are equal.
  EXPECT_EQ(json_message<Vector3>(R"({"x":1,"x":1,"y":2,"z":3})"), "duplicate field `x`");
  // Of two missing fields the first in declaration order is named.
  EXPECT_EQ(json_message<FrameHeader>(R"({"timestamp_us":1})"), "missing field `seq`");
  // A positional record stops after its last field, so a fourth element is reported as text where
  // the closing bracket should be, not as a wrong length. A comma directly before the bracket has
  // its own message, tested next.
  EXPECT_EQ(json_message<Vector3>("[1,2,3,4]"), "trailing characters");
  EXPECT_EQ(json_message<Vector3>("[1,2,3,]"), "trailing comma");
  // JSON whitespace after the value is accepted; the next check shows that a further token is not.
  EXPECT_EQ(json_ok<Vector3>("[1,2,3] \n\t\r"), (Vector3{1, 2, 3}));
  EXPECT_EQ(json_message<Vector3>("[1,2,3] 0"), "trailing characters");
  EXPECT_EQ(json_message<HwVersion>(R"({"major":256,"minor":0,"patch":0})"),
            "invalid value: integer `256`, expected u8");
  // 1.0 has an integral value but is written as a floating point number, and an integer field does
  // not convert it.
  EXPECT_EQ(json_message<HwVersion>(R"({"major":1.0,"minor":0,"patch":0})"),
            "invalid type: floating point `1.0`, expected u8");
  // Four bytes of seven bits leave four bits for the fifth, so 0f is its largest value for a u32.
  // In the next check 1f would set a 33rd bit, which is refused and not cut off.
  EXPECT_EQ(*decode_postcard<u32>(hex("ff ff ff ff 0f")), 4294967295u);
  EXPECT_EQ(postcard_error<u32>(hex("ff ff ff ff 1f")), PostcardError::DeserializeBadVarint);
}

// ---- geometry and frame records ---------------------------------------------

TEST(GeometryRecords, Forms) {
  // The default pose has the orientation 0, 0, 0, 1, so the last four bytes below are 1.0f.
  Pose p = default_pose();
  p.position = {1.0f, 2.0f, 3.0f};
  // Floats are four raw bytes, lowest first: 1.0f is 0x3f800000 and gives 00 00 80 3f. Neither the
  // fixed-size position nor the nested record adds a count or a tag.
  expect_postcard(p, "00 00 80 3f 00 00 00 40 00 00 40 40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 3f");
  expect_json(p, R"({"position":[1.0,2.0,3.0],"orientation":{"x":0.0,"y":0.0,"z":0.0,"w":1.0}})");
  // Three position floats and four orientation floats, four bytes each.
  EXPECT_EQ(encode_postcard(p).size(), 28u);

  FrameTransform t;
  t.rotation.w = 1.0f;
  // One byte for the zero timestamp, one length byte for each of the two empty names, then three
  // floats and four floats.
  EXPECT_EQ(encode_postcard(t).size(), 1u + 1 + 1 + 12 + 16);

  // A float32 is written with the shortest digits that give it back at its own width. If it were
  // widened first, 0.1f would come out as 0.10000000149011612 and the two texts would differ.
  expect_json(Quaternion<f32>{0.1f, 0, 0, 1}, R"({"x":0.1,"y":0.0,"z":0.0,"w":1.0})");
  expect_json(Quaternion<f64>{0.1, 0, 0, 1}, R"({"x":0.1,"y":0.0,"z":0.0,"w":1.0})");
  // Large and small magnitudes switch to exponent form, with a plus sign in 1e+16, no padding in
  // -1e-6, and no ".0" after the digit.
  expect_json(Vector3F64{1e16, -0.000001, 0.5}, R"({"x":1e+16,"y":-1e-6,"z":0.5})");

  expect_postcard(FrameTransforms{}, "00");
  expect_json(FrameTransforms{}, R"({"transforms":[]})");
  FrameTransforms two{{t, t}};
  two.transforms[1].parent_frame_id = "world";
  // This timestamp is far beyond 32 bits, so it would come back changed if it passed through a
  // narrower integer.
  two.transforms[1].timestamp_us = 1700000000000000ull;
  const auto back = decode_json<FrameTransforms>(encode_json(two));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, two);
}

TEST(GeometryRecords, ReadErrors) {
  EXPECT_EQ(json_ok<Quaternion<f32>>("[0, 0, 0, 1]"), (Quaternion<f32>{0, 0, 0, 1}));
  EXPECT_EQ(json_ok<Quaternion<f64>>("[0, 0, 0, 1]"), (Quaternion<f64>{0, 0, 0, 1}));
  // Too few elements give the count found and the type name, whereas too many give "trailing
  // characters". The name is Quaternion for both float widths.
  EXPECT_EQ(json_message<Quaternion<f32>>("[0, 0, 1]"), "invalid length 3, expected struct Quaternion with 4 elements");
  EXPECT_EQ(json_message<Quaternion<f64>>("[0, 0, 1]"), "invalid length 3, expected struct Quaternion with 4 elements");
  EXPECT_EQ(json_message<Quaternion<f32>>(R"({"x":0,"y":0,"z":0,"w":1,"w":1})"), "duplicate field `w`");
  // The inner array is the position, so the outer one holds a single element and the orientation
  // is what is absent.
  EXPECT_EQ(json_message<Pose>(R"([[0,0,0]])"), "invalid length 1, expected struct Pose with 2 elements");
  EXPECT_EQ(json_message<FrameHeader>(R"({"seq":1,"timestamp_us":2})"), "missing field `frame_id`");
  EXPECT_EQ(json_message<FrameHeader>(R"({"seq":-1,"timestamp_us":2,"frame_id":""})"),
            "invalid value: integer `-1`, expected u32");
  // 4294967296 is 2^32, the first value that does not fit a u32.
  EXPECT_EQ(json_message<FrameHeader>(R"({"seq":4294967296,"timestamp_us":2,"frame_id":""})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json_message<Pose>(R"({"position":[1,2],"orientation":[0,0,0,1]})"),
            "invalid length 2, expected an array of length 3");
  // The fixed-size translation follows the same rule as a positional record: the fourth number is
  // found where the bracket should close.
  EXPECT_EQ(
      json_message<FrameTransform>(
          R"({"timestamp_us":0,"parent_frame_id":"","child_frame_id":"","translation":[1,2,3,4],"rotation":[0,0,0,1]})"),
      "trailing characters");
  // A record can be read from an object or an array; a scalar is refused with the record's name.
  EXPECT_EQ(json_message<Pose>("true"), "invalid type: boolean `true`, expected struct Pose");
}

// ---- pose, skeleton, IMU and hand-angle messages ------------------------------

TEST(GloveComputedRecords, Forms) {
  // -2.0f is 0xc0000000, so just the last of its four bytes is set.
  expect_postcard(MagnetometerData{{1.0f, 0.0f, -2.0f}}, "00 00 80 3f 00 00 00 00 00 00 00 c0");
  expect_json(MagnetometerData{{1.0f, 0.0f, -2.0f}}, R"({"magnetic_field":{"x":1.0,"y":0.0,"z":-2.0}})");
  GloveMagnetometerData g;
  g.header = {1, 2, "glove"};
  expect_json(g, R"({"header":{"seq":1,"timestamp_us":2,"frame_id":"glove"},)"
                 R"("hand_back":{"magnetic_field":{"x":0.0,"y":0.0,"z":0.0}},"fingertip":[]})");
  // After the header come twelve zero bytes for the three floats of hand_back and one more for the
  // empty fingertip list.
  expect_postcard(g, "01 02 05 67 6c 6f 76 65 00 00 00 00 00 00 00 00 00 00 00 00 00");

  EXPECT_EQ(encode_postcard(EmfPose{}).size(), 32u);
  EXPECT_EQ(encode_postcard(FingertipPose{}).size(), 32u);
  EXPECT_EQ(encode_postcard(FingerJointAngles{}).size(), 48u);
  const auto fused = encode_postcard(FusedFingerJointAngles{{1, 2, 3, 4, 5}, 0.5, 255});
  // Five angles and the confidence take eight bytes each, and the state is a single raw byte even
  // at 255, where a varint would need two.
  ASSERT_EQ(fused.size(), 49u);
  EXPECT_TRUE(decode_postcard<FusedFingerJointAngles>(fused).ok());
  // Dropping the last byte removes the state alone; a record is not completed with defaults when
  // the input runs out.
  EXPECT_EQ(postcard_error<FusedFingerJointAngles>({fused.begin(), fused.end() - 1}),
            PostcardError::DeserializeUnexpectedEnd);

  PointCloud cloud;
  cloud.header.frame_id = "f";
  cloud.frame_id = "f";
  cloud.point_stride = 16;
  // 255 is the largest type value; 256 is refused further down.
  cloud.fields = {{"x", 0, 7}, {"pressure", 12, 255}};
  expect_json(cloud,
              R"({"header":{"seq":0,"timestamp_us":0,"frame_id":"f"},"frame_id":"f","point_stride":16,)"
              R"("fields":[{"name":"x","offset":0,"type":7},{"name":"pressure","offset":12,"type":255}],"data":[]})");
  cloud.data = {1, 2, 3};  // not a multiple of the stride: carried unchanged
  EXPECT_EQ(*decode_postcard<PointCloud>(encode_postcard(cloud)), cloud);
  EXPECT_EQ(*decode_json<PointCloud>(encode_json(cloud)), cloud);
  EXPECT_EQ(json_message<PointField>(R"({"name":"x","offset":0,"type":256})"),
            "invalid value: integer `256`, expected u8");

  expect_postcard(RateCapabilities{}, "00");
  // 1000 is 7 x 128 + 104, so the varint is e8 (104 with the continuation bit) followed by 07.
  expect_postcard(RateRequest{"imu", 1000}, "03 69 6d 75 e8 07");
  expect_json(RateCapabilities{{{"imu", 400}}}, R"({"entries":[{"path":"imu","native_hz":400}]})");
  expect_postcard(DeviceLog{5, {0xde, 0xad}}, "05 02 de ad");
  // Bytes appear in JSON as an array of decimal numbers: de is 222 and ad is 173.
  expect_json(DeviceLog{5, {0xde, 0xad}}, R"({"timestamp_ms":5,"data":[222,173]})");
  // An unknown key is skipped together with its whole nested value, and the keys around it may
  // come in a different order than declared.
  EXPECT_EQ(json_ok<DeviceLog>(R"({"data":[1],"skip":{"a":[1,{"b":null}]},"timestamp_ms":5})"), (DeviceLog{5, {1}}));
}

TEST(GloveComputedRecords, ImuData) {
  ImuData imu;
  imu.header = {9, 1000, "imu"};
  imu.orientation = {0.1, 0.2, 0.3, 0.9};
  imu.orientation_covariance[0] = 1e-6;
  imu.angular_velocity = {1, 2, 3};
  imu.linear_acceleration = {0, 0, 9.81};
  const std::string text = encode_json(imu);
  EXPECT_EQ(
      text,
      R"({"header":{"seq":9,"timestamp_us":1000,"frame_id":"imu"},"orientation":{"x":0.1,"y":0.2,"z":0.3,"w":0.9},)"
      R"("orientation_covariance":[1e-6,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],)"
      R"("angular_velocity":{"x":1.0,"y":2.0,"z":3.0},)"
      R"("angular_velocity_covariance":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],)"
      R"("linear_acceleration":{"x":0.0,"y":0.0,"z":9.81},)"
      R"("linear_acceleration_covariance":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]})");
  // Keys in another order read the same record, which writes back in order.
  const std::string nine = "[" + repeat("0", 9) + "]";
  // Besides the changed key order this mixes objects with positional arrays and integers with
  // floats, down to a header given as [9,1000,"imu"].
  const std::string shuffled = R"({"linear_acceleration_covariance":)" + nine +
                               R"(,"linear_acceleration":{"z":9.81,"y":0,"x":0},"angular_velocity_covariance":)" +
                               nine +
                               R"(,"angular_velocity":[1,2,3],"orientation_covariance":[1e-6,0,0,0,0,0,0,0,0],)"
                               R"("orientation":{"w":0.9,"z":0.3,"y":0.2,"x":0.1},"header":[9,1000,"imu"]})";
  EXPECT_EQ(encode_json(json_ok<ImuData>(shuffled)), text);
  // Sequence 1 byte, timestamp 1000 two, "imu" four with its length; then 32 for the quaternion,
  // 72 for each nine-element covariance and 24 for each three-component vector, all in float64.
  EXPECT_EQ(encode_postcard(imu).size(), 1 + 2 + 4 + 32 + 72 + 24 + 72 + 24 + 72u);

  const std::string eight = "[" + repeat("0", 8) + "]";
  const std::string ten = "[" + repeat("0", 10) + "]";
  // Builds a record that is valid except perhaps for the orientation covariance, so an error can
  // come from that argument alone.
  auto with_cov = [&](const std::string& cov) {
    return R"({"header":[0,0,""],"orientation":[0,0,0,1],"orientation_covariance":)" + cov +
           R"(,"angular_velocity":[0,0,0],"angular_velocity_covariance":)" + nine +
           R"(,"linear_acceleration":[0,0,0],"linear_acceleration_covariance":)" + nine + "}";
  };
  // Eight elements are reported with the count found; ten fail differently, because the reader
  // stops after nine and finds more text.
  EXPECT_EQ(json_message<ImuData>(with_cov(eight)), "invalid length 8, expected an array of length 9");
  EXPECT_EQ(json_message<ImuData>(with_cov(ten)), "trailing characters");
  // All keys but the last one are present, so the check for missing fields must cover the end of
  // the record too.
  EXPECT_EQ(json_message<ImuData>(R"({"header":[0,0,""],"orientation":[0,0,0,1],"orientation_covariance":)" + nine +
                                  R"(,"angular_velocity":[0,0,0],"angular_velocity_covariance":)" + nine +
                                  R"(,"linear_acceleration":[0,0,0]})"),
            "missing field `linear_acceleration_covariance`");
}

TEST(GloveComputedRecords, ReadErrors) {
  EXPECT_EQ(json_message<EmfPoseArray>("{}"), "missing field `header`");
  // The repeat is refused even though both lists are empty, so an empty first value does not count
  // as absent.
  EXPECT_EQ(json_message<EmfPoseArray>(R"({"header":[0,0,""],"poses":[],"poses":[]})"), "duplicate field `poses`");
  EXPECT_EQ(json_message<FusedFingerJointAngles>(R"({"angles":[0,0,0,0,0],"confidence":1,"state":1,"state":1})"),
            "duplicate field `state`");
  EXPECT_EQ(json_message<FusedFingerJointAngles>(R"({"angles":[0,0,0,0],"confidence":1,"state":1})"),
            "invalid length 4, expected an array of length 5");
  // The nested header counts as one element, so this array has two.
  EXPECT_EQ(json_message<PointCloud>(R"([[0,0,""],"f"])"),
            "invalid length 2, expected struct PointCloud with 5 elements");
  // A string is not taken as an encoding of bytes; a byte list must be an array of numbers.
  EXPECT_EQ(json_message<DeviceLog>(R"({"timestamp_ms":1,"data":"abc"})"),
            "invalid type: string \"abc\", expected a sequence");
  EXPECT_EQ(json_message<DeviceLog>(R"({"timestamp_ms":1,"data":[300]})"), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(json_message<DeviceLog>("7"), "invalid type: integer `7`, expected struct DeviceLog");
  EXPECT_EQ(json_message<RateRequest>(R"({"path":"imu","hz":65536})"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(json_message<RateCapability>(R"({"path":"imu","native_hz":-1})"),
            "invalid value: integer `-1`, expected u16");
  // An error inside a list element ends the whole read.
  EXPECT_EQ(json_message<HandSkeleton>(R"({"header":[0,0,""],"joints":[{"name":"a","pose":[[0,0,0],[0,0,0,1]]}]})"),
            "missing field `confidence`");
  // Three header bytes, a list count of 1, and the name "a" with its length. The input ends where
  // the pose should begin.
  EXPECT_EQ(postcard_error<HandSkeleton>(hex("00 00 00 01 01 61")), PostcardError::DeserializeUnexpectedEnd);
}

// ---- joint command and joint state messages -----------------------------------

TEST(JointRecords, CommandFrames) {
  TorqueCmdFrame torque;
  torque.seq = 1;
  // One byte of sequence, then twenty joints of one four-byte float each. The array size is fixed,
  // so no count stands between them.
  expect_postcard(torque, "01 " + repeat("00", 80, " "));
  JointCommandFrame cmd;
  cmd.seq = 300;
  const auto bytes = encode_postcard(cmd);
  // The sequence 300 takes two bytes, which leaves 240 for the joints.
  ASSERT_EQ(bytes.size(), 242u);
  EXPECT_EQ(to_hex({bytes.begin(), bytes.begin() + 2}), "ac 02");

  // Torque and current frames share their form.
  TorqueCmdFrame t;
  t.seq = 5;
  t.joints[3].iq_a_sv = 1.5f;
  const auto tb = encode_postcard(t);
  // Compact binary holds neither field names nor a type, so the bytes of one frame decode as the
  // other as long as their fields match in order and type. Changing one of the two records breaks
  // this exchange.
  const auto as_current = decode_postcard<CurrentCmdFrame>(tb);
  ASSERT_TRUE(as_current.ok());
  EXPECT_EQ(as_current->joints[3].iq_a_sv, 1.5f);
  EXPECT_EQ(encode_postcard(*as_current), tb);
  EXPECT_EQ(encode_json(TorqueCmd{0.25f}), R"({"iq_a_sv":0.25})");
  EXPECT_EQ(encode_json(CurrentCmd{0.25f}), encode_json(TorqueCmd{0.25f}));

  // Twenty joints are required: 19 are reported with their count, while the 21st is found as
  // surplus text.
  const std::string obj = R"({"pos_rad_jnt_sv":0})";
  EXPECT_EQ(json_message<PositionCmdFrame>(R"({"seq":1,"joints":[)" + repeat(obj, 19) + "]}"),
            "invalid length 19, expected an array of length 20");
  EXPECT_EQ(json_message<PositionCmdFrame>(R"({"seq":1,"joints":[)" + repeat(obj, 21) + "]}"), "trailing characters");

  // Objects and one-element arrays mix; the writer writes objects.
  std::string mixed = R"({"seq":2,"joints":[)";
  // Even joints are written as objects and odd ones as one-element arrays, each with its index as
  // value, so a joint read into the wrong place would show.
  for (int i = 0; i < 20; ++i) {
    if (i != 0) mixed += ",";
    mixed += i % 2 ? "[" + std::to_string(i) + "]" : R"({"vel_rad_s_jnt_sv":)" + std::to_string(i) + "}";
  }
  mixed += "]}";
  const auto vel = json_ok<VelocityCmdFrame>(mixed);
  EXPECT_EQ(vel.joints[19].vel_rad_s_jnt_sv, 19.0f);
  // The prefix reaches into the second joint, which was read from an array and must now be written
  // as an object.
  EXPECT_EQ(encode_json(vel).substr(0, 52), R"({"seq":2,"joints":[{"vel_rad_s_jnt_sv":0.0},{"vel_ra)");
}

TEST(JointRecords, StatesAndParameters) {
  JointEntry e{1, 0, 0, 0, 0, 0, 0, 128};
  // nid and status take a byte each, the five floats twenty, and the sequence 128 needs two varint
  // bytes, 80 01, being the first value above seven bits.
  expect_postcard(e, "01 00" + std::string(" ") + repeat("00", 20, " ") + " 80 01");
  EXPECT_EQ(json_message<JointEntry>(
                R"({"nid":1,"status":0,"target_pos":0,"actual_pos":0,"target_vel":0,"actual_vel":0,"torque":0})"),
            "missing field `bcast_seq`");
  // Both status and torque are absent here; status is declared first and is the one named.
  EXPECT_EQ(json_message<JointEntry>(
                R"({"nid":1,"target_pos":0,"actual_pos":0,"target_vel":0,"actual_vel":0,"bcast_seq":0})"),
            "missing field `status`");
  EXPECT_EQ(json_message<JointEntry>(R"([1.5,0,0,0,0,0,0,0])"), "invalid type: floating point `1.5`, expected u8");

  // num_joints is carried as given, whatever the list holds.
  JointState js{7, 20, {}};
  expect_json(js, R"({"cycle_id":7,"num_joints":20,"joints":[]})");
  // The count of 20 (hex 14) and the list's own length of 0 are separate values, and neither
  // reader nor writer compares them.
  expect_postcard(js, "07 14 00");
  JointStateFrame jf{{1, 2, "j"}, 0, {{1, 0.5f, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, -1}}};
  EXPECT_EQ(*decode_postcard<JointStateFrame>(encode_postcard(jf)), jf);
  EXPECT_EQ(*decode_json<JointStateFrame>(encode_json(jf)), jf);

  // The lists hold 20, 0 and 5 values, so each carries its own length and none has to match
  // another.
  HandJointCommand hc{3, Vec<f64>(20, 0.5), {}, Vec<f64>(5, -1.0)};
  EXPECT_EQ(*decode_postcard<HandJointCommand>(encode_postcard(hc)), hc);
  EXPECT_EQ(*decode_json<HandJointCommand>(encode_json(hc)), hc);

  // The list length comes first, then one raw byte per mode.
  expect_postcard(ControlModeVec{{0, 1, 2}}, "03 00 01 02");
  expect_json(ControlModeVec{{0, 1, 2}}, R"({"joints":[0,1,2]})");
  EXPECT_EQ(json_message<ControlModeVec>(R"({"joints":[256]})"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(json_message<ControlModeVec>(R"({"joints":[-1]})"), "invalid value: integer `-1`, expected u8");
  // Text that could pass for base64 is still a string and is refused for a list of bytes.
  EXPECT_EQ(json_message<ControlModeVec>(R"({"joints":"AAEC"})"), "invalid type: string \"AAEC\", expected a sequence");

  expect_postcard(EffortLimitVec{{1.5f}}, "01 00 00 c0 3f");
  // An empty list and one longer than the twenty joints of the command frames: these lists have no
  // fixed size.
  for (std::size_t n : {0u, 25u}) {
    EffortLimitVec lim{Vec<f32>(n, 2.0f)};
    EXPECT_EQ(*decode_postcard<EffortLimitVec>(encode_postcard(lim)), lim);
    EXPECT_EQ(*decode_json<EffortLimitVec>(encode_json(lim)), lim);
    MitParams mp{Vec<MitParam>(n, MitParam{1, 2})};
    EXPECT_EQ(*decode_postcard<MitParams>(encode_postcard(mp)), mp);
    EXPECT_EQ(*decode_json<MitParams>(encode_json(mp)), mp);
  }
  // After the count of 2 the floats follow without anything between the elements; 0.5f is
  // 0x3f000000, written 00 00 00 3f.
  expect_postcard(MitParams{{{1.0f, 0.5f}, {1.0f, 0.5f}}}, "02 00 00 80 3f 00 00 00 3f 00 00 80 3f 00 00 00 3f");
  EXPECT_EQ(json_message<MitParam>("[1,0.5,3]"), "trailing characters");

  // Non-finite set values: null in JSON text (not readable), bit-exact in
  // compact binary.
  const EffortLimitVec odd{{std::nanf("0x123"), -INFINITY}};
  EXPECT_EQ(encode_json(odd), R"({"joints":[null,null]})");
  // The writer's own output fails here: both non-finite values become null, and a float field does
  // not read null.
  EXPECT_EQ(json_message<EffortLimitVec>(encode_json(odd)), "invalid type: null, expected f32");
  // The encoded bytes are compared because a NaN is unequal to itself. Equal bytes also show that
  // its payload bits were kept.
  EXPECT_EQ(encode_postcard(*decode_postcard<EffortLimitVec>(encode_postcard(odd))), encode_postcard(odd));

  // `position` is a different field in different records.
  EXPECT_EQ(json_ok<JointCommand>("[1,2,3]").position, 1.0f);
  EXPECT_EQ(json_ok<JointStateEntry>("[4,1,2,3]").position, 1.0f);
  EXPECT_EQ(json_ok<HandJointStates>(R"([[0,0,""],[1.5],[],[]])").position, Vec<f64>{1.5});
}

// ---- second- and third-level diagnostics, tracking, motion, realtime -------------

TEST(JointDiagnosticRecords, ChannelEntriesAndFrames) {
  // nid 3, status word 1, then forty zero bytes, which are exactly ten float32 channels.
  const auto bytes = hex("03 01" + std::string(" ") + repeat("00", 40, " "));
  const auto e10 = decode_postcard<VofaEntry10>(bytes);
  ASSERT_TRUE(e10.ok());
  EXPECT_EQ(e10->nid, 3);
  EXPECT_EQ(e10->status_word, 1u);
  EXPECT_EQ(e10->ch, (Arr<f32, 10>{}));
  auto one = bytes;
  // Channel 5 starts at 2 + 4 x 5 = 22, after the two leading bytes and five floats. 1.0f is 00 00
  // 80 3f, so bytes 24 and 25 are the ones to set.
  one[2 + 4 * 5 + 2] = 0x80;
  one[2 + 4 * 5 + 3] = 0x3f;
  EXPECT_EQ(decode_postcard<VofaEntry10>(one)->ch[5], 1.0f);
  // Sixteen channels need 64 bytes and just 40 are there. The channel count belongs to the type
  // and is not in the data.
  EXPECT_EQ(postcard_error<VofaEntry16>(bytes), PostcardError::DeserializeUnexpectedEnd);

  auto entry = [](int channels) { return R"({"nid":1,"status_word":0,"ch":[)" + repeat("0", channels) + "]}"; };
  EXPECT_EQ(json_message<VofaEntry10>(entry(9)), "invalid length 9, expected an array of length 10");
  EXPECT_EQ(json_message<VofaEntry10>(entry(11)), "trailing characters");
  // A ten-channel entry inside a sixteen-channel frame is refused by the length of its channel
  // array.
  EXPECT_EQ(json_message<VofaFrame16>(R"({"seq":1,"num_joints":1,"joints":[)" + entry(10) + "]}"),
            "invalid length 10, expected an array of length 16");

  // num_joints and the list length are independent.
  VofaFrame20 f{9, 3, {VofaEntry20{1, 2, {}}, VofaEntry20{2, 3, {}}}};
  // The frame says 3 joints and lists two; both numbers must come back as they were.
  EXPECT_EQ(*decode_postcard<VofaFrame20>(encode_postcard(f)), f);
  EXPECT_EQ(*decode_json<VofaFrame20>(encode_json(f)), f);
  expect_json(FbDiagL2_3Frame{4, 0, {}}, R"({"seq":4,"num_joints":0,"joints":[]})");
  expect_postcard(FbDiagL2_3Frame{4, 0, {}}, "04 00 00");
  // The third element is the empty list itself, so the positional form is complete with three
  // elements.
  EXPECT_EQ(json_ok<FbDiagL2_3Frame>("[4,0,[]]"), (FbDiagL2_3Frame{4, 0, {}}));
}

TEST(JointDiagnosticRecords, FieldKinds) {
  // One element short in each case, which also pins the number of fields: 10 and 25.
  EXPECT_EQ(json_message<FbDiagL2_3Entry>("[" + repeat("0", 9) + "]"),
            "invalid length 9, expected struct FbDiagL2_3Entry with 10 elements");
  EXPECT_EQ(json_message<FbDiagL3_0Entry>("[" + repeat("0", 24) + "]"),
            "invalid length 24, expected struct FbDiagL3_0Entry with 25 elements");

  // Every key but the last one; then also without an earlier one.
  FbDiagL2_0Entry d0{};
  std::string text = encode_json(d0);
  // Cuts the text from the comma before the last key and closes the object again, so exactly one
  // key is lost.
  const std::string no_temp = text.substr(0, text.find(R"(,"mcu_temp_c_fb")")) + "}";
  EXPECT_EQ(json_message<FbDiagL2_0Entry>(no_temp), "missing field `mcu_temp_c_fb`");
  std::string d2 = encode_json(FbDiagL2_2Entry{});
  // Each pattern includes the comma after the value, so the text stays valid JSON. With both keys
  // gone, the one declared first is reported.
  for (const char* key : {R"("enc1_calib_state":0,)", R"("enc2_calib_status":0,)"}) d2 = replaced(d2, key, "");
  EXPECT_EQ(json_message<FbDiagL2_2Entry>(d2), "missing field `enc1_calib_state`");

  // Signed pulse counts: zigzag in compact binary.
  FbDiagL2_1Entry d1{};
  // Zigzag maps -1 to 1, a single byte. The five-byte sequence searched for below therefore comes
  // from the unsigned field at its maximum.
  d1.pos_pulse_raw_enc2 = -1;
  d1.theta_pulse_enc1_single_offset = 4294967295u;
  const auto b1 = encode_postcard(d1);
  EXPECT_EQ(*decode_postcard<FbDiagL2_1Entry>(b1), d1);
  EXPECT_NE(encode_json(d1).find(R"("pos_pulse_raw_enc2":-1)"), std::string::npos);
  EXPECT_NE(to_hex(b1).find("ff ff ff ff 0f"), std::string::npos);
  const std::string neg = replaced(encode_json(FbDiagL2_1Entry{}), R"("theta_pulse_enc1_single_offset":0)",
                                   R"("theta_pulse_enc1_single_offset":-1)");
  // The neighbouring pulse count accepts -1, but this offset is unsigned and refuses it.
  EXPECT_EQ(json_message<FbDiagL2_1Entry>(neg), "invalid value: integer `-1`, expected u32");
  const std::string d1_text = encode_json(FbDiagL2_1Entry{});
  // The flag is a u8 in spite of its name, so JSON true is refused while the number 1 reads.
  EXPECT_EQ(json_message<FbDiagL2_1Entry>(replaced(d1_text, R"("valid_enc1":0)", R"("valid_enc1":true)")),
            "invalid type: boolean `true`, expected u8");
  EXPECT_EQ(json_ok<FbDiagL2_1Entry>(replaced(d1_text, R"("valid_enc1":0)", R"("valid_enc1":1)")).valid_enc1, 1);

  FbDiagL3_0Entry d3{};
  d3.enc1_calib_err_raw = -5;
  EXPECT_NE(encode_json(d3).find(R"("enc1_calib_err_raw":-5)"), std::string::npos);
  EXPECT_EQ(*decode_json<FbDiagL3_0Entry>(encode_json(d3)), d3);
  // nid, status_word, error code, state, three float32, then the zigzag -5.
  EXPECT_EQ(encode_postcard(d3)[4 + 12], 0x09);
  EXPECT_EQ(json_message<FbDiagL3_1Entry>(
                replaced(encode_json(FbDiagL3_1Entry{}), R"("enc2_calib_valid":0)", R"("enc2_calib_valid":true)")),
            "invalid type: boolean `true`, expected u8");

  // The frame types differ in their leading fields: this one needs a header before seq, while the
  // motion frame below starts with seq.
  EXPECT_EQ(json_message<RealtimeStreamFrame>(R"({"seq":1,"num_joints":0,"joints":[]})"), "missing field `header`");
  EXPECT_EQ(json_message<FbMotionFrame>(R"({"num_joints":0})"), "missing field `seq`");
  // Four entries against a num_joints of 2: the mismatch must survive both formats.
  FbMotionFrame m{1, 2, {FbMotionEntry{}, FbMotionEntry{}, FbMotionEntry{}, FbMotionEntry{}}};
  EXPECT_EQ(*decode_json<FbMotionFrame>(encode_json(m)), m);
  EXPECT_EQ(*decode_postcard<FbMotionFrame>(encode_postcard(m)), m);
  RealtimeStreamFrame rt{{5, 6, "rt"}, 1, {RealtimeStreamEntry{}}};
  // Six bytes in spaced hex are 17 characters: the sequence, the timestamp, the length 02, "rt",
  // and num_joints.
  EXPECT_EQ(to_hex(encode_postcard(rt)).substr(0, 17), "05 06 02 72 74 01");
}

// ---- communication diagnostics and error logs -----------------------------------

TEST(CommDiagnosticRecords, Forms) {
  HandCommunicationDiagnostics hand{};
  const std::string finger = encode_json(FingerCommunicationDiagnostics{});
  EXPECT_EQ(json_message<HandCommunicationDiagnostics>(R"({"fingers":[)" + repeat(finger, 4) + "]}"),
            "invalid length 4, expected an array of length 5");
  EXPECT_EQ(json_message<HandCommunicationDiagnostics>(R"({"fingers":[)" + repeat(finger, 6) + "]}"),
            "trailing characters");
  // The outer array is the record with its single field, the inner one is the list of fingers.
  // Without the outer level the array would be read as the record's fields.
  EXPECT_EQ(json_ok<HandCommunicationDiagnostics>("[[" + repeat(finger, 5) + "]]"), hand);
  EXPECT_EQ(json_message<HandCommunicationDiagnostics>("[]"),
            "invalid length 0, expected struct HandCommunicationDiagnostics with 1 element");
  std::string four_nodes = finger;
  const auto nodes_at = four_nodes.find(R"("nodes":[)") + 9;
  // nodes_at is just behind the opening bracket. The first closing brace ends the first node, and
  // the extra two characters take that brace and the comma after it, leaving four valid nodes.
  four_nodes.erase(nodes_at, four_nodes.find('}', nodes_at) + 2 - nodes_at);
  EXPECT_EQ(json_message<FingerCommunicationDiagnostics>(four_nodes),
            "invalid length 4, expected an array of length 5");
  // 5 fingers, each twelve varints, 5 x (3 varints + 1 byte), 5 x 8 fields.
  EXPECT_EQ(encode_postcard(hand).size(), 5u * (12 + 5 * 4 + 5 * 8));

  std::string summary = encode_json(Hand2CommSummary{});
  const std::string rate =
      replaced(summary, R"("tactile_response_rate_pct":[0)", R"("tactile_response_rate_pct":[300)");
  EXPECT_EQ(json_message<Hand2CommSummary>(rate), "invalid value: integer `300`, expected u8");
  summary =
      replaced(summary, R"("tactile_timeout_total":[0,0,0,0,0])", R"("tactile_timeout_total":[4294967295,1,2,3,4])");
  // The timeout totals are u32 and accept their maximum, while the rates above are u8 and stop at
  // 255.
  EXPECT_EQ(json_ok<Hand2CommSummary>(summary).tactile_timeout_total[0], 4294967295u);

  JointDiagnosticsFrame jd{{1, 2, ""}, 6, {JointDiagnosticsEntry{}, JointDiagnosticsEntry{}}, {}};
  EXPECT_EQ(*decode_postcard<JointDiagnosticsFrame>(encode_postcard(jd)), jd);
  EXPECT_EQ(*decode_json<JointDiagnosticsFrame>(encode_json(jd)), jd);
  // num_joints stays 6 although the list is now empty, which makes the first five bytes
  // predictable.
  jd.joints.clear();
  const auto jb = encode_postcard(jd);
  // header (3 bytes), num_joints, the empty list, then the summary.
  EXPECT_EQ(to_hex({jb.begin(), jb.begin() + 5}), "01 02 00 06 00");
  // The summary follows the list directly, with no length or tag before it, so the sizes simply
  // add up.
  EXPECT_EQ(jb.size(), 5 + encode_postcard(Hand2CommSummary{}).size());
  JointDiagnosticsEntry nan_entry{};
  nan_entry.current = NAN;
  // A record with one NaN is written without an error and fails when it is read, because null is
  // not a float.
  EXPECT_EQ(json_message<JointDiagnosticsEntry>(encode_json(nan_entry)), "invalid type: null, expected f32");

  expect_postcard(ErrorLog{}, "00");
  expect_json(ErrorLog{}, R"({"entries":[]})");
  EXPECT_EQ(json_message<UpgradeCount>(R"({"sboard_ok":1,"sboard_fail":0})"), "missing field `nodes`");
  std::string cpu = encode_json(JointCpuLoadIsrPct{});
  // Key names must match exactly. A different case or an extra character makes an unknown key,
  // which is skipped, so what is reported is the real key as missing.
  for (const char* wrong : {"ADC2", "adc2_"}) {
    const std::string t = replaced(cpu, "\"adc2\"", std::string("\"") + wrong + "\"");
    EXPECT_EQ(json_message<JointCpuLoadIsrPct>(t), "missing field `adc2`") << wrong;
  }
}

// ---- fault records, device identity and calibration exchanges ---------------------

TEST(FaultAndIdentityRecords, Forms) {
  // Three single bytes, so no lengths are involved. The checks after it show the JSON object and
  // array forms and both wrong lengths.
  expect_postcard(HwVersion{1, 2, 3}, "01 02 03");
  expect_json(HwVersion{1, 2, 3}, R"({"major":1,"minor":2,"patch":3})");
  EXPECT_EQ(json_ok<HwVersion>("[1,2,3]"), (HwVersion{1, 2, 3}));
  EXPECT_EQ(json_message<HwVersion>("[1,2]"), "invalid length 2, expected struct HwVersion with 3 elements");
  EXPECT_EQ(json_message<HwVersion>("[1,2,3,4]"), "trailing characters");
  EXPECT_EQ(postcard_error<HwVersion>(hex("01 02")), PostcardError::DeserializeUnexpectedEnd);

  // 8449 is 66 x 128 + 1, giving 81 42; 500 is 3 x 128 + 116, giving f4 03.
  expect_postcard(HmsErrorInject{2, 8449, 500}, "02 81 42 f4 03");
  expect_json(HmsErrorInject{2, 8449, 500}, R"({"component_id":2,"code":8449,"hold_ms":500})");
  // A u16 varint takes at most three bytes, with two bits left for the last one: ff ff 03 is
  // 65535. In the next check 04 would set a 17th bit.
  EXPECT_EQ(*decode_postcard<HmsErrorCode>(hex("05 ff ff 03")), (HmsErrorCode{5, 65535}));
  EXPECT_EQ(postcard_error<HmsErrorCode>(hex("05 ff ff 04")), PostcardError::DeserializeBadVarint);
  // Clear and code records have the same fields in the same order, so their encoded forms are
  // equal. Just the type name in the error messages below tells them apart.
  EXPECT_EQ(encode_postcard(HmsErrorClear{7, 300}), encode_postcard(HmsErrorCode{7, 300}));
  EXPECT_EQ(encode_json(HmsErrorClear{7, 300}), encode_json(HmsErrorCode{7, 300}));
  EXPECT_EQ(json_message<HmsErrorClear>("[1]"), "invalid length 1, expected struct HmsErrorClear with 2 elements");
  EXPECT_EQ(json_message<HmsErrorCode>("[1]"), "invalid length 1, expected struct HmsErrorCode with 2 elements");

  // Two bytes, then 1.5f (00 00 c0 3f) and -90.0f (00 00 b4 c2), then -1 as zigzag 01, then the
  // final zero.
  expect_postcard(Enc1CalibResult{1, 0, 1.5f, -90.0f, -1, 0}, "01 00 00 00 c0 3f 00 00 b4 c2 01 00");
  const auto min_offset = encode_postcard(Enc1CalibResult{0, 0, 0, 0, -2147483647 - 1, 0});
  // Zigzag maps the smallest int32 to 4294967295, the longest form. It starts at offset 10, after
  // two bytes and two floats.
  EXPECT_EQ(to_hex({min_offset.begin() + 10, min_offset.begin() + 15}), "ff ff ff ff 0f");
  expect_postcard(Enc2CalibResultVec{}, "00");
  expect_json(Enc2CalibResultVec{}, R"({"joints":[]})");
  // The inner empty array is the field's value. In the next check the single empty array is the
  // record itself, with its field absent.
  EXPECT_EQ(json_ok<Enc2CalibResultVec>("[[]]"), Enc2CalibResultVec{});
  EXPECT_EQ(json_message<Enc2CalibResultVec>("[]"),
            "invalid length 0, expected struct Enc2CalibResultVec with 1 element");

  // len says 64 while the payload has two bytes; the codec carries both and leaves their relation
  // to its callers.
  JointCalibChunk chunk{0, 1, 2, 3, 0, 64, {1, 2}};
  EXPECT_EQ(*decode_postcard<JointCalibChunk>(encode_postcard(chunk)), chunk);
  expect_json(chunk, R"({"status":0,"nid":1,"kind":2,"sid":3,"off":0,"len":64,"payload":[1,2]})");
  EXPECT_EQ(json_message<JointCalibChunk>(R"({"status":0,"nid":1,"kind":2,"sid":3,"off":0,"len":64,"payload":"AQI="})"),
            "invalid type: string \"AQI=\", expected a sequence");
  EXPECT_EQ(json_message<JointCalibChunk>(R"({"status":0,"nid":1,"kind":2,"sid":3,"off":0,"len":64,"payload":[256]})"),
            "invalid value: integer `256`, expected u8");

  LoadSpectrumSnapshotHead head{};
  head.data_crc32 = 4294967295u;
  head.data_bytes = 10;
  // The checksum at its maximum needs all five varint bytes, which must not be cut or
  // sign-extended on the way back.
  EXPECT_NE(to_hex(encode_postcard(head)).find("ff ff ff ff 0f"), std::string::npos);
  EXPECT_EQ(*decode_postcard<LoadSpectrumSnapshotHead>(encode_postcard(head)), head);

  // Read in a different key order with an unknown nested key; the line after next shows that the
  // writer uses the declared order.
  EXPECT_EQ(json_ok<LoadSpectrumSnapshotReq>(R"({"len":16,"seq":1,"offset":0,"note":[1,{"x":"y"}]})"),
            (LoadSpectrumSnapshotReq{1, 0, 16}));
  EXPECT_EQ(encode_json(LoadSpectrumSnapshotReq{1, 0, 16}), R"({"seq":1,"offset":0,"len":16})");

  // 70000 is too large for this u16 count, yet the count of FactoryEntryInfo in the next check is
  // wider and takes it.
  EXPECT_EQ(json_message<HmsErrorHistoryEntry>(R"([1,2,true,70000,0,0,0])"),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(json_ok<FactoryEntryInfo>(R"({"count":70000,"last_ts_us":1})").count, 70000u);
  // The history itself is complete; it is the entry in its list that lacks the last of its fields,
  // and this fails the whole read.
  EXPECT_EQ(
      json_message<HmsErrorHistory>(
          R"({"timestamp_us":0,"power_on_s":0,"overflow":0,"entries":[{"component_id":1,"code":2,"active":false,"count":1,"first_active_us":0,"last_active_us":0}]})"),
      "missing field `last_cleared_us`");
}

TEST(FaultAndIdentityRecords, HmsCodesFrame) {
  HmsCodesFrame f{};
  expect_json(f, R"({"header":{"seq":0,"timestamp_us":0,"frame_id":""},"power_on_total_s":0,"power_on_s":0,)"
                 R"("fault_free_sec":0,"fault_rising":false,"last_fall_s":0,"codes":[],"missed":0,)"
                 R"("before_power_off":[],"truncated_components":[],"before_power_off_missed":0})");
  // Thirteen fields of one byte each: three for the header, five scalars up to last_fall_s, then
  // three empty lists and two counters.
  expect_postcard(f, "00 00 00 00 00 00 00 00 00 00 00 00 00");
  const std::string text = encode_json(f);
  EXPECT_EQ(json_message<HmsCodesFrame>(replaced(text, R"("before_power_off":[],)", "")),
            "missing field `before_power_off`");
  // Puts a second, equal key in front of truncated_components, so the list occurs twice in
  // otherwise valid text.
  EXPECT_EQ(json_message<HmsCodesFrame>(
                replaced(text, R"("truncated_components")", R"("before_power_off":[],"truncated_components")")),
            "duplicate field `before_power_off`");
  // JSON numbers are not taken as booleans, just as true is not taken as a number elsewhere.
  EXPECT_EQ(json_message<HmsCodesFrame>(replaced(text, "false", "1")), "invalid type: integer `1`, expected a boolean");
  // The seventh byte is fault_rising, after the three header bytes and three counters. A boolean
  // must be 0 or 1, so 02 is refused and not read as true.
  EXPECT_EQ(postcard_error<HmsCodesFrame>(hex("00 00 00 00 00 00 02")), PostcardError::DeserializeBadBool);
  // Two codes of the same component: the list is kept as given, without merging by component.
  f.codes = {{12, 0x2104}, {12, 0x2105}};
  f.truncated_components = {12};
  f.fault_rising = true;
  EXPECT_EQ(*decode_postcard<HmsCodesFrame>(encode_postcard(f)), f);
  EXPECT_EQ(*decode_json<HmsCodesFrame>(encode_json(f)), f);
}

// ---- tactile, EMF calibration and fingertip sensors ---------------------------------

TEST(TactileRecords, Forms) {
  // The three sizes, zero among them, show that the frame does not fix the number of values. 0.25
  // is exact in binary, so equality is a fair check.
  for (std::size_t n : {744u, 768u, 0u}) {
    TactileFrame f{{3, 4, "tactile"}, Vec<f32>(n, 0.25f)};
    EXPECT_EQ(*decode_postcard<TactileFrame>(encode_postcard(f)), f);
    EXPECT_EQ(*decode_json<TactileFrame>(encode_json(f)), f);
  }
  expect_postcard(TactileFrame{{3, 4, "t"}, {}}, "03 04 01 74 00");
  // 65535 as a u16 is the three-byte varint ff ff 03, after the list count of 1.
  expect_postcard(TactileRawFrame{{0, 0, ""}, {65535}}, "00 00 00 01 ff ff 03");
  expect_json(TactileRawFrame{{0, 0, ""}, {65535}},
              R"({"header":{"seq":0,"timestamp_us":0,"frame_id":""},"data":[65535]})");
  EXPECT_EQ(json_message<TactileRawFrame>(R"({"header":[0,0,""],"data":[65536]})"),
            "invalid value: integer `65536`, expected u16");

  const TactileBinary bin{{1, 2, "x"}, {0.5f, -1.0f}};
  const EmfRawData raw{{1, 2, "x"}, {0.5f, -1.0f}};
  // These three records share one layout, so their encodings carry no hint of which one was
  // written. A reader must know the type from elsewhere.
  EXPECT_EQ(encode_postcard(bin), encode_postcard(raw));
  EXPECT_EQ(encode_json(bin), encode_json(raw));
  EXPECT_EQ(encode_json(TactileResidual{{1, 2, "x"}, {0.5f, -1.0f}}), encode_json(raw));

  // Each zone holds a different number and the text below lists the keys in reverse, so a zone
  // stored under the wrong name would show.
  TactileZones z{{1, 1, "z"}, {1}, {2}, {3}, {4}, {5}, {6}};
  EXPECT_EQ(json_ok<TactileZones>(
                R"({"pinky":[6],"ring":[5],"middle":[4],"index":[3],"thumb":[2],"palm":[1],"header":[1,1,"z"]})"),
            z);
  EXPECT_EQ(encode_json(z).substr(0, 50), R"({"header":{"seq":1,"timestamp_us":1,"frame_id":"z")");

  // Builds a device description with the given text as hw_revision; the remaining fields are
  // valid, so an error comes from the argument.
  auto info = [](const std::string& hw) {
    return R"({"serial":"S1","hw_revision":)" + hw + R"(,"fw_version":[1,0,0,0]})";
  };
  EXPECT_EQ(json_ok<TactileGloveDeviceInfo>(info("[1,2,3,4]")).hw_revision, (Arr<u8, 4>{1, 2, 3, 4}));
  EXPECT_EQ(json_message<TactileGloveDeviceInfo>(info("[1,2,3]")), "invalid length 3, expected an array of length 4");
  EXPECT_EQ(json_message<TactileGloveDeviceInfo>(info("[1,2,3,4,5]")), "trailing characters");
  // A version in dotted text is not split into numbers; the field must be an array of four.
  EXPECT_EQ(json_message<TactileGloveDeviceInfo>(info(R"("1.2.3.4")")),
            "invalid type: string \"1.2.3.4\", expected an array of length 4");
  EXPECT_EQ(
      json_message<TactileGloveDiagnostics>(R"({"uptime_ms":1,"frame_count":2,"crc_err_count":3,"dropout_count":4})"),
      "missing field `usb_reset_count`");
  // Both hw_revision and fw_version are absent, and the one declared first is named.
  EXPECT_EQ(json_message<TactileGloveDeviceInfo>(R"({"serial":"S1"})"), "missing field `hw_revision`");
  EXPECT_EQ(json_message<TactileGloveFrame>(R"({"handedness":256,"sequence":0,"timestamp_ms":0,"pressure":[]})"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(json_message<TactileGloveFrame>(R"({"handedness":0,"sequence":1.5,"timestamp_ms":0,"pressure":[]})"),
            "invalid type: floating point `1.5`, expected u32");

  // A NaN with a non-default payload, to tell whether its bits are carried or replaced by a
  // standard NaN.
  const TactileGloveFrame nan_frame{1, 2, 3, {std::nanf("7"), 1.0f}};
  EXPECT_EQ(encode_json(nan_frame), R"({"handedness":1,"sequence":2,"timestamp_ms":3,"pressure":[null,1.0]})");
  const auto nb = encode_postcard(nan_frame);
  EXPECT_EQ(encode_postcard(*decode_postcard<TactileGloveFrame>(nb)), nb);
  std::uint32_t bits;
  // Offset 4 is the first pressure value: three one-byte fields and the list count come before it.
  // Copying the bytes straight into an integer relies on a little-endian host, as the format
  // stores the lowest byte first.
  std::memcpy(&bits, nb.data() + 4, 4);
  EXPECT_EQ(bits, std::bit_cast<std::uint32_t>(std::nanf("7")));

  expect_json(ZoneMap{{1, 2}}, R"({"mapping":[1,2]})");
  EXPECT_EQ(json_ok<ZoneMap>(R"({"extra":{"a":[]},"mapping":[1,2]})"), (ZoneMap{{1, 2}}));
  // The outer array is the record and the inner one the mapping.
  EXPECT_EQ(json_ok<ZoneMap>("[[1,2]]"), (ZoneMap{{1, 2}}));
}

TEST(TactileRecords, EmfCalibrationAndFingertips) {
  const auto channel = encode_postcard(EmfChannelCalibration{});
  ASSERT_EQ(channel.size(), 61u);
  // The last byte is part of the record's fixed content, so cutting it off must fail and not give
  // a partly filled calibration.
  EXPECT_EQ(postcard_error<EmfChannelCalibration>({channel.begin(), channel.end() - 1}),
            PostcardError::DeserializeUnexpectedEnd);
  EXPECT_EQ(encode_postcard(EmfSpatialRuntime{}).size(), 132u);
  EXPECT_EQ(encode_postcard(EmfSpatialChannel{}).size(), 133u);
  // Small frequency values take one byte each; unlike the float records above, this size depends
  // on the values.
  EXPECT_EQ(encode_postcard(EmfFrequencyPoints{1, 2, 3}).size(), 3u);
  expect_postcard(EmfSpatialCalibrationData{300, {}}, "ac 02 00");
  expect_json(EmfSpatialCalibrationData{300, {}}, R"({"model_id":300,"channels":[]})");
  EXPECT_EQ(json_message<EmfSpatialCalibrationData>(R"({"model_id":65536,"channels":[]})"),
            "invalid value: integer `65536`, expected u16");
  // The pattern begins with the comma before the key, so removing it leaves valid JSON with one
  // field less.
  const std::string ch = replaced(encode_json(EmfSpatialChannel{}), R"(,"tx_center_offset_m":[0.0,0.0,0.0])", "");
  EXPECT_EQ(json_message<EmfSpatialChannel>(ch), "missing field `tx_center_offset_m`");
  std::string dup = encode_json(EmfSpatialRuntime{});
  // Position 1 is just behind the opening brace. The inserted copy is read first, so it is the
  // record's regular key that counts as the repeat.
  dup.insert(1, R"("rx_full_correction_matrix":[0,0,0,0,0,0,0,0,0],)");
  EXPECT_EQ(json_message<EmfSpatialRuntime>(dup), "duplicate field `rx_full_correction_matrix`");
  // Removes the first of nine zeros together with its comma, which leaves eight.
  const std::string short_phase =
      replaced(encode_json(EmfChannelCalibration{}), R"("fixed_phase":[0.0,)", R"("fixed_phase":[)");
  EXPECT_EQ(json_message<EmfChannelCalibration>(short_phase), "invalid length 8, expected an array of length 9");

  FingertipInfoChunk empty{1, 0, 10, {}};
  expect_postcard(empty, "01 00 0a 00");
  EXPECT_EQ(*decode_json<FingertipInfoChunk>(encode_json(empty)), empty);
  // The third field says 1 but three bytes are given: the chunk is carried as it is, without
  // checking one against the other.
  FingertipInfoChunk longer{1, 0, 1, {1, 2, 3}};
  EXPECT_EQ(*decode_postcard<FingertipInfoChunk>(encode_postcard(longer)), longer);
  EXPECT_EQ(json_message<FingertipInfoReq>(R"({"finger":0,"offset":-1})"), "invalid value: integer `-1`, expected u16");
  // A sensor description travels as the compact binary of FingertipSensorInfo.
  FingertipSensorInfo si{{1, 2, ""}, 0xdeadbeef, "model", 3, 100.0f, "f32x16"};
  EXPECT_EQ(*decode_postcard<FingertipSensorInfo>(encode_postcard(si)), si);
  // Three zero header bytes, a one-byte number, then a string of two bytes. c3 opens a two-byte
  // UTF-8 sequence and 28 is not a continuation byte, so the length is right but the text is not
  // valid.
  const auto bad_utf8 = hex("00 00 00 01 02 c3 28");
  EXPECT_EQ(postcard_error<FingertipSensorInfo>(bad_utf8), PostcardError::DeserializeBadUtf8);
}

TEST(TactileRecords, CalibrationBag) {
  CalibrationBag bag{
      "zuvezave_nc",      "fist", "left", "2024-01-02T03:04:05Z", 2, 24, 31, {0.0, 0.01}, Vec<f64>(40, 0.5),
      Vec<f32>(100, 1.0f)};  // pressure shorter than 744 per frame
  const auto bytes = encode_postcard(bag);
  const auto back = decode_postcard<CalibrationBag>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bag);
  // 0b is the length of the first string, 11, and its characters follow; the record begins with
  // them and has no header.
  EXPECT_EQ(to_hex({bytes.begin(), bytes.begin() + 12}), "0b 7a 75 76 65 7a 61 76 65 5f 6e 63");
  // The pressure list is the last field, so the cut falls inside its final float: the count still
  // asks for 100 values and the last one is incomplete.
  EXPECT_EQ(postcard_error<CalibrationBag>({bytes.begin(), bytes.end() - 1}), PostcardError::DeserializeUnexpectedEnd);
  EXPECT_EQ(json_message<CalibrationBag>("[]"), "invalid length 0, expected struct CalibrationBag with 10 elements");
}

}  // namespace
}  // namespace kivo_core::codec
