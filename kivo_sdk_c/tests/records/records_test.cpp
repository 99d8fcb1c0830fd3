// The C records and their decoders: every typed record against byte vectors
// made by the catalogue's encoder, the field rules (text cut, empty arrays,
// flattened poses, nested records) and the status-3 texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/last_error.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk_c.h"
#include "records/decoders.hpp"

namespace kivo_sdk_c::records {
namespace {

namespace sc = kivo_core::schemas;
using Bytes = std::vector<std::uint8_t>;

template <class Msg>
Bytes encode(const Msg& m) {
  return kivo_core::codec::encode_postcard(m);
}

// Every decoder: a default message decodes; NULL bytes with a length and an
// empty payload give the decoder's two texts through a status-3 call.
template <class Rec, class Msg>
void check_decoder(std::string_view name) {
  SCOPED_TRACE(std::string(name));
  const Bytes ok = encode(Msg{});
  Rec rec;
  EXPECT_TRUE(decode_record<Rec>(ok.data(), ok.size(), rec));
  free_record(rec);

  // Each callback adds one entry to all three vectors, so index i describes the i-th call in each
  // of them.
  struct Seen {
    std::vector<std::uint8_t> statuses;
    std::vector<std::string> errors;
    std::vector<bool> with_msg;
  } seen;
  // The lambda captures nothing, so the plus turns it into a plain function pointer; its state
  // travels through the user pointer instead.
  auto cb = +[](std::uint8_t status, const Rec* msg, void* user) {
    auto* s = static_cast<Seen*>(user);
    s->statuses.push_back(status);
    s->with_msg.push_back(msg != nullptr);
    // The error text is copied during the callback, before the next decode can replace it. Other
    // statuses store an empty string to keep the vectors aligned.
    s->errors.emplace_back(status == KIVO_SUB_ERROR ? last_error() : "");
  };
  // A real pointer passed with length 0 tests empty input apart from the NULL case.
  const std::uint8_t five[] = {1, 2, 3, 4, 5};
  // The five calls give statuses 3, 3, 0, 1, 2 in that order. The first two go in as messages and
  // come out as errors, because decoding fails before there is a record to hand over.
  decode_and_call<Rec>(KIVO_SUB_MESSAGE, nullptr, 5, cb, &seen);
  decode_and_call<Rec>(KIVO_SUB_MESSAGE, five, 0, cb, &seen);
  decode_and_call<Rec>(KIVO_SUB_MESSAGE, ok.data(), ok.size(), cb, &seen);
  decode_and_call<Rec>(KIVO_SUB_LAGGED, nullptr, 0, cb, &seen);
  // The end notice is given five bytes, yet the callback must see a NULL record: a payload is
  // decoded only for the message status.
  decode_and_call<Rec>(KIVO_SUB_ENDED, five, 5, cb, &seen);
  EXPECT_EQ(seen.statuses, (std::vector<std::uint8_t>{3, 3, 0, 1, 2}));
  EXPECT_EQ(seen.with_msg, (std::vector<bool>{false, false, true, false, false}));
  EXPECT_EQ(seen.errors[0], std::string(name) + ": NULL bytes with non-zero len");
  if (ok.empty()) return;  // a record whose empty form decodes from nothing
  EXPECT_TRUE(seen.errors[1].starts_with(std::string(name) + ": postcard error: ")) << seen.errors[1];
  EXPECT_GT(seen.errors[1].size(), name.size() + 17);
}

TEST(Decoders, EveryTypedRecordDecodesAndReportsItsFailures) {
// The macro has to be defined before the list is included, and each entry then becomes one
// check_decoder call. The module is turned into text and joined to the prefix, so tactile_frame
// gives "__kivo_decode_tactile_frame", the name that error texts start with.
#define KIVO_TYPED_RECORD(Rec, Msg, module) check_decoder<Rec, sc::Msg>("__kivo_decode_" #module);
#include "records/typed_records.def"
#undef KIVO_TYPED_RECORD
}

TEST(Decoders, ImuDataKeepsQuaternionAndVectorOrder) {
  sc::ImuData m;
  // The timestamp needs more than 32 bits, so a narrowed copy would not compare equal.
  m.header = {42, 1'700'000'000'123ull, "imu_palm"};
  m.orientation = {0.1, 0.2, 0.3, 0.9};
  m.angular_velocity = {1.0, 2.0, 3.0};
  m.linear_acceleration = {-1.0, -2.0, 9.81};
  // Each of the nine cells gets its own value, so a shifted copy shows: cell 8 must come back as 8
  // + 0.5 = 8.5.
  for (int i = 0; i < 9; ++i) m.orientation_covariance[i] = i + 0.5;
  m.linear_acceleration_covariance[8] = 7.0;
  const Bytes b = encode(m);
  KivoImuData r;
  ASSERT_TRUE(decode_record(b.data(), b.size(), r));
  EXPECT_EQ(r.header.seq, 42u);
  EXPECT_EQ(r.header.timestamp_us, 1'700'000'000'123ull);
  EXPECT_STREQ(r.header.frame_id, "imu_palm");
  // Exact comparison of doubles is right here, since the values are carried through without
  // arithmetic. The four distinct numbers would reveal a reordered quaternion.
  EXPECT_EQ(std::vector<double>(r.orientation, r.orientation + 4), (std::vector<double>{0.1, 0.2, 0.3, 0.9}));
  EXPECT_EQ(std::vector<double>(r.angular_velocity, r.angular_velocity + 3), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(r.linear_acceleration[2], 9.81);
  EXPECT_EQ(r.orientation_covariance[8], 8.5);
  EXPECT_EQ(r.linear_acceleration_covariance[8], 7.0);
  free_record(r);
}

// These bytes are written by hand, so the layout is checked without help from the encoder. 0x01 is
// the number of transforms; 0xE8 0x07 is a varint, 0x68 + 7 * 128 = 104 + 896 = 1000; 0x05 and
// 0x04 are the lengths of the two names.
TEST(Decoders, FrameTransformsDecodeAKnownFrame) {
  // One transform: time 1000 us, "world" -> "palm", translation (1, 2, 3),
  // rotation (0, 0, 0, 1), as the encoder lays it out.
  Bytes b = {0x01, 0xE8, 0x07, 0x05, 'w', 'o', 'r', 'l', 'd', 0x04, 'p', 'a', 'l', 'm'};
  // Three translation values come first, then four rotation values, each as four raw bytes with no
  // length in front. memcpy keeps the host's byte order, so the vector matches the little-endian
  // wire form on a little-endian host.
  for (float f : {1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f}) {
    std::uint8_t raw[4];
    std::memcpy(raw, &f, 4);
    b.insert(b.end(), raw, raw + 4);
  }
  KivoFrameTransforms r;
  ASSERT_TRUE(decode_record(b.data(), b.size(), r));
  ASSERT_EQ(r.transforms_len, 1u);
  ASSERT_NE(r.transforms, nullptr);
  // This reference points into the array the record owns, so every check through it has to come
  // before free_record.
  const KivoFrameTransform& t = r.transforms[0];
  EXPECT_EQ(t.timestamp_us, 1000u);
  EXPECT_STREQ(t.parent_frame_id, "world");
  EXPECT_STREQ(t.child_frame_id, "palm");
  EXPECT_EQ(std::vector<float>(t.translation, t.translation + 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(std::vector<float>(t.rotation, t.rotation + 4), (std::vector<float>{0, 0, 0, 1}));
  free_record(r);
  // Releasing also clears the pointer and the count, which is what makes the second release below
  // harmless.
  EXPECT_EQ(r.transforms, nullptr);
  EXPECT_EQ(r.transforms_len, 0u);
  free_record(r);  // a second release does nothing
}

TEST(Decoders, EmptyArraysAreNullWithCountZero) {
  sc::TactileZones m;
  // Only the thumb gets values; the other zones stay empty and must come out as NULL, not as a
  // pointer to nothing.
  m.thumb = {1.5f, 2.5f};
  const Bytes b = encode(m);
  KivoTactileZones r;
  ASSERT_TRUE(decode_record(b.data(), b.size(), r));
  EXPECT_EQ(r.palm, nullptr);
  EXPECT_EQ(r.palm_len, 0u);
  ASSERT_EQ(r.thumb_len, 2u);
  EXPECT_EQ(r.thumb[1], 2.5f);
  EXPECT_EQ(r.pinky, nullptr);
  free_record(r);
}

TEST(Decoders, PosesAreLaidOutFlatAndNamesCutAtACharacterBoundary) {
  sc::HandSkeleton m;
  sc::SkeletonJoint j;
  // The name field holds 31 bytes of text and a terminator. A plain cut at 31 would keep 0xC3
  // without its second byte, so the decoder steps back to 30 bytes.
  j.name = std::string(30, 'a') + "\xC3\xA9";  // 32 bytes: the two-byte character does not fit
  j.pose.position = {1, 2, 3};
  j.pose.orientation = {0.5f, 0.5f, 0.5f, 0.5f};
  j.confidence = 0.75f;
  m.joints = {j, j};
  // Plain ASCII has a character boundary at every byte, so 40 bytes are cut to the full 31.
  m.joints[1].name = std::string(40, 'b');
  // Exactly 31 bytes is the longest text that fits, so this one must arrive whole.
  m.header.frame_id = std::string(31, 'f');
  const Bytes b = encode(m);
  ZuveZaveSkeleton r;
  ASSERT_TRUE(decode_record(b.data(), b.size(), r));
  EXPECT_EQ(std::string(r.header.frame_id), std::string(31, 'f'));
  ASSERT_EQ(r.joints_len, 2u);
  EXPECT_EQ(std::string(r.joints[0].name), std::string(30, 'a'));
  EXPECT_EQ(r.joints[0].name[31], '\0');
  EXPECT_EQ(std::string(r.joints[1].name), std::string(31, 'b'));
  EXPECT_EQ(r.joints[0].position[2], 3.0f);
  EXPECT_EQ(r.joints[0].orientation[3], 0.5f);
  EXPECT_EQ(r.joints[0].confidence, 0.75f);
  free_record(r);
}

TEST(Decoders, NestedRecordsAndCountsAsSent) {
  sc::JointDiagnosticsFrame m;
  m.num_joints = 20;  // as sent, whatever the array holds
  sc::JointDiagnosticsEntry e;
  e.nid = 3;
  e.status_word = 0xDEADBEEF;
  // 513 is 0x201, so a copy through a single byte would come back as 1.
  e.error_code_current = 513;
  e.comm_timeout_total = 99;
  m.joints = {e};
  m.comm.e2e_received = 123456;
  m.comm.tactile_timeout_total = {1, 2, 3, 4, 5};
  m.comm.sdk_dropped = 8;
  const Bytes b = encode(m);
  KivoJointDiagnosticsFrame r;
  ASSERT_TRUE(decode_record(b.data(), b.size(), r));
  EXPECT_EQ(r.num_joints, 20);
  // The length comes from the decoded array, not from num_joints: here it is 1 while num_joints
  // says 20. Loops over joints must be bounded by joints_len.
  ASSERT_EQ(r.joints_len, 1u);
  EXPECT_EQ(r.joints[0].nid, 3);
  EXPECT_EQ(r.joints[0].status_word, 0xDEADBEEFu);
  EXPECT_EQ(r.joints[0].error_code_current, 513);
  EXPECT_EQ(r.joints[0].comm_timeout_total, 99u);
  EXPECT_EQ(r.comm.e2e_received, 123456u);
  // Index 4 is the last of the five counters, so a copy that stops early is noticed.
  EXPECT_EQ(r.comm.tactile_timeout_total[4], 5u);
  EXPECT_EQ(r.comm.sdk_dropped, 8u);
  free_record(r);
}

TEST(Decoders, PointCloudHasItsOwnWideFrameIdAndTwoArrays) {
  sc::PointCloud m;
  // 50 bytes would be cut to 31 in a record header's frame_id; here the whole text must survive.
  m.frame_id = std::string(50, 'p');
  m.point_stride = 12;
  m.fields = {sc::PointField{"x", 0, 7}, sc::PointField{"y", 4, 7}};
  m.data = {1, 2, 3};
  const Bytes b = encode(m);
  KivoPointCloud r;
  ASSERT_TRUE(decode_record(b.data(), b.size(), r));
  EXPECT_EQ(std::string(r.frame_id), std::string(50, 'p'));
  EXPECT_EQ(r.point_stride, 12u);
  ASSERT_EQ(r.fields_len, 2u);
  // Checking the second field also proves that the elements are spaced correctly in the array.
  EXPECT_STREQ(r.fields[1].name, "y");
  EXPECT_EQ(r.fields[1].offset, 4u);
  EXPECT_EQ(r.fields[1].type, 7);
  ASSERT_EQ(r.data_len, 3u);
  EXPECT_EQ(r.data[2], 3);
  free_record(r);
}

// The record a typed callback gets (number arrays in the decoded message's
// own storage) holds what the owned decode holds, element for element:
// number arrays, element records with text, a byte array, empty arrays.
template <class E>
void expect_same_array(const E* seen, std::size_t seen_len, const E* owned, std::size_t owned_len) {
  // A length mismatch has to stop the helper here, because memcmp below reads owned_len elements
  // from both arrays.
  ASSERT_EQ(seen_len, owned_len);
  EXPECT_EQ(seen == nullptr, owned == nullptr);
  // Empty arrays are NULL, and memcmp must not be given NULL even for zero bytes.
  if (owned_len > 0) {
    // This compares whole elements, including the bytes after a name's terminator, so both decode
    // paths must fill the unused space alike.
    EXPECT_EQ(std::memcmp(seen, owned, owned_len * sizeof(E)), 0);
  }
}

template <class Rec>
struct SeenInCallback {
  // The record is borrowed: the test that made it keeps it alive during the call and frees it
  // afterwards.
  const Rec* owned = nullptr;
  void (*compare)(const Rec&, const Rec&) = nullptr;
  int calls = 0;
};

template <class Rec>
void compare_in_callback(std::uint8_t status, const Rec* msg, void* user) {
  auto* s = static_cast<SeenInCallback<Rec>*>(user);
  // Counted before the assertions, since a failed ASSERT returns at once and the call would
  // otherwise go unnoticed.
  ++s->calls;
  ASSERT_EQ(status, KIVO_SUB_MESSAGE);
  ASSERT_NE(msg, nullptr);
  // The comparison has to run inside the callback, because the number arrays of msg live in the
  // decoded message and not in memory the test owns.
  s->compare(*msg, *s->owned);
}

template <class Rec, class Msg>
void expect_callback_sees_owned_record(const Msg& m, void (*compare)(const Rec&, const Rec&)) {
  const Bytes b = encode(m);
  Rec owned;
  ASSERT_TRUE(decode_record(b.data(), b.size(), owned));
  SeenInCallback<Rec> seen{&owned, compare};
  // The same bytes are decoded a second time, now through the callback path. seen is a local, and
  // its count is read as soon as the call returns, so the callback must run before that.
  decode_and_call<Rec>(KIVO_SUB_MESSAGE, b.data(), b.size(), &compare_in_callback<Rec>, &seen);
  // Without this check a callback that never ran would pass, as all the comparisons happen inside
  // it.
  EXPECT_EQ(seen.calls, 1);
  free_record(owned);
}

TEST(Decoders, TypedCallbackSeesTheOwnedDecodesRecord) {
  sc::TactileFrame frame;
  frame.header = {3, 99, "tactile"};
  frame.data.resize(744);
  // Steps of 0.25 are exact in a float, so equality is safe: element 743 is 185.75 - 7 = 178.75.
  for (std::size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = 0.25f * static_cast<float>(i) - 7.0f;
  expect_callback_sees_owned_record<KivoTactileFrame>(frame, [](const KivoTactileFrame& a, const KivoTactileFrame& o) {
    EXPECT_EQ(a.header.seq, 3u);
    EXPECT_STREQ(a.header.frame_id, "tactile");
    expect_same_array(a.data, a.data_len, o.data, o.data_len);
    EXPECT_EQ(a.data[743], 0.25f * 743 - 7.0f);
  });

  sc::TactileZones zones;
  // One filled zone and the empty ones send both branches of expect_same_array through the same
  // record.
  zones.thumb = {1.5f, 2.5f};
  expect_callback_sees_owned_record<KivoTactileZones>(zones, [](const KivoTactileZones& a, const KivoTactileZones& o) {
    expect_same_array(a.thumb, a.thumb_len, o.thumb, o.thumb_len);
    expect_same_array(a.palm, a.palm_len, o.palm, o.palm_len);
    EXPECT_EQ(a.palm, nullptr);
  });

  sc::PointCloud cloud;
  cloud.frame_id = "cloud";
  // Names of different lengths leave different amounts of unused space in the elements, which the
  // byte comparison also covers.
  cloud.fields = {sc::PointField{"x", 0, 7}, sc::PointField{"intensity", 12, 2}};
  cloud.data = {1, 2, 3, 250};
  expect_callback_sees_owned_record<KivoPointCloud>(cloud, [](const KivoPointCloud& a, const KivoPointCloud& o) {
    expect_same_array(a.fields, a.fields_len, o.fields, o.fields_len);
    expect_same_array(a.data, a.data_len, o.data, o.data_len);
    EXPECT_STREQ(a.fields[1].name, "intensity");
  });

  sc::HandSkeleton skeleton;
  sc::SkeletonJoint j;
  j.name = "wrist";
  j.pose.position = {1, 2, 3};
  j.confidence = 0.5f;
  skeleton.joints = {j, j, j};
  expect_callback_sees_owned_record<ZuveZaveSkeleton>(
      skeleton, [](const ZuveZaveSkeleton& a, const ZuveZaveSkeleton& o) {
        expect_same_array(a.joints, a.joints_len, o.joints, o.joints_len);
        EXPECT_STREQ(a.joints[2].name, "wrist");
      });
}

TEST(Decoders, ABadFrameDoesNotSpoilTheNextOne) {
  struct Seen {
    std::vector<std::uint8_t> statuses;
    std::vector<float> first_value;
  } seen;
  auto cb = +[](std::uint8_t status, const KivoTactileFrame* msg, void* user) {
    auto* s = static_cast<Seen*>(user);
    s->statuses.push_back(status);
    // Only a delivered record adds a value, so the failed call must leave first_value alone.
    if (msg != nullptr && msg->data_len > 0) s->first_value.push_back(msg->data[0]);
  };
  sc::TactileFrame m;
  m.data = {4.0f, 5.0f};
  Bytes good = encode(m);
  // Dropping three bytes leaves one byte of the final four-byte float, so decoding fails after
  // most of the frame has already been read.
  Bytes bad(good.begin(), good.end() - 3);  // cut inside the last value
  decode_and_call<KivoTactileFrame>(KIVO_SUB_MESSAGE, bad.data(), bad.size(), cb, &seen);
  // The error text is still readable after the call has returned; it is checked before the next
  // decode runs.
  EXPECT_TRUE(std::string(last_error()).starts_with("__kivo_decode_tactile_frame: postcard error: "));
  decode_and_call<KivoTactileFrame>(KIVO_SUB_MESSAGE, good.data(), good.size(), cb, &seen);
  EXPECT_EQ(seen.statuses, (std::vector<std::uint8_t>{KIVO_SUB_ERROR, KIVO_SUB_MESSAGE}));
  // A single 4.0 shows that the good frame starts afresh, with nothing left in front from the
  // failed one.
  EXPECT_EQ(seen.first_value, (std::vector<float>{4.0f}));
}

}  // namespace
}  // namespace kivo_sdk_c::records
