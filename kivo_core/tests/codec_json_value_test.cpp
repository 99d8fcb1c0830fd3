/*
 * Checks that to_json_value builds nlohmann values with the right kind and number, and that
 * records agree with the text encode_json writes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kivo_core/codec/aux_records.hpp"
#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/json_value.hpp"

namespace kivo_core::codec {
namespace {

using namespace kivo_core::schemas;

TEST(JsonValue, RecordingStopPayload) {
  const nlohmann::json v = to_json_value(RecordingStop{1234});
  EXPECT_EQ(v.dump(), R"({"duration_ms":1234})");
  EXPECT_TRUE(v["duration_ms"].is_number_unsigned());
}

TEST(JsonValue, Scalars) {
  EXPECT_EQ(to_json_value(String("a\"b")).dump(), R"("a\"b")");
  EXPECT_TRUE(to_json_value(Option<String>{}).is_null());
  EXPECT_EQ(to_json_value(Option<String>{"x"}).dump(), R"("x")");
  EXPECT_EQ(to_json_value(u32{4294967295u}).dump(), "4294967295");
  EXPECT_EQ(to_json_value(i16{-3}).dump(), "-3");
  // A float32 is the number of its own shortest text.
  EXPECT_EQ(to_json_value(0.1f).dump(), "0.1");
  // Widening 0.1f directly would give 0.10000000149011612, so equality with the double 0.1 shows
  // that the conversion goes through the short text.
  EXPECT_EQ(to_json_value(0.1f).get<double>(), 0.1);
  EXPECT_EQ(to_json_value(-2.5f).dump(), "-2.5");
  // Checks the value itself, because dump() would print null even for a stored NaN.
  EXPECT_TRUE(to_json_value(std::nanf("")).is_null());
  EXPECT_TRUE(to_json_value(-INFINITY).is_null());
  EXPECT_TRUE(to_json_value(std::nan("")).is_null());
  EXPECT_EQ(to_json_value(Vec<u8>{1, 2}).dump(), "[1,2]");
}

TEST(JsonValue, RecordsAsObjects) {
  const FrameHeader h{1, 2, "f"};
  // Needs ordered_json: plain nlohmann::json sorts its keys and would put frame_id first.
  EXPECT_EQ(to_json_value<nlohmann::ordered_json>(h).dump(), encode_json(h));
  const nlohmann::json pose = to_json_value(default_pose());
  EXPECT_EQ(pose["orientation"]["w"].get<double>(), 1.0);
  EXPECT_EQ(pose["position"].size(), 3u);
}

}  // namespace
}  // namespace kivo_core::codec
