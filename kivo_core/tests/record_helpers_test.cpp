/*
 * Checks three helpers of the schema records: the identity pose, the lookup of a channel by
 * receiver id and the decoding of a record from raw bytes. The tests share no state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kivo_core/schemas/records.hpp"

namespace {

using namespace kivo_core::schemas;

TEST(PoseIdentity, IsTheUnitQuaternionAtTheOrigin) {
  const Pose p = Pose::identity();
  EXPECT_EQ(p.position, (Arr<f32, 3>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(p.orientation, (Quaternion<f32>{0.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(p, default_pose());
}

TEST(EmfChannelLookup, FirstChannelWithTheReceiverId) {
  auto channel = [](u8 rx, f32 tag) {
    EmfSpatialChannel c{};
    c.rx_id = rx;
    c.runtime.fixed_phase[0] = tag;
    return c;
  };
  const std::vector<EmfSpatialChannel> channels = {channel(3, 1.0f), channel(7, 2.0f), channel(3, 3.0f)};
  EXPECT_EQ(EmfSpatialCalibrationData::channel_by_rx_id({}, 3), nullptr);
  EXPECT_EQ(EmfSpatialCalibrationData::channel_by_rx_id(channels, 3), &channels[0]);
  EXPECT_EQ(EmfSpatialCalibrationData::channel_by_rx_id(channels, 7), &channels[1]);
  EXPECT_EQ(EmfSpatialCalibrationData::channel_by_rx_id(channels, 4), nullptr);
  // The cast cuts 259 to 3, so this finds the first channel again.
  EXPECT_EQ(EmfSpatialCalibrationData::channel_by_rx_id(channels, static_cast<u8>(3 + 256)), &channels[0]);
}

TEST(SubRecordFromBytes, ReadsTheFirst32Bytes) {
  std::vector<std::uint8_t> b(40, 0xEE);
  // Each byte holds its own offset, so a wrong offset or byte order shows in the value: active_min
  // reads bytes 12 to 15, lowest first.
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
  const auto r = SubRecord::from_bytes(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ts_ms, 0x0706050403020100u);
  EXPECT_EQ(r->node_id, 8);
  EXPECT_EQ(r->active_min, 0x0F0E0D0Cu);
  EXPECT_EQ(r->event_id, 0x1110);
  EXPECT_EQ(r->payload[11], 31);
  // One byte short gives nothing, not a partly filled record.
  b.resize(31);
  EXPECT_EQ(SubRecord::from_bytes(b), std::nullopt);
}

}  // namespace
