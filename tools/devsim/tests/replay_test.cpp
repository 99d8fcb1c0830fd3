// The replay pattern: reading replay files, restamping their headers, and
// the glove profile's IMU files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_devsim/profile.hpp"
#include "kivo_devsim/values.hpp"

namespace kivo_devsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each test a folder of its own, with the test's name in its path, and removes it with all
// its files afterwards.
class ReplayFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo_devsim_replay_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    const auto p = dir_ / name;
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete when its path is returned and can be read at once.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(ReplayFile, PayloadsAndBrokenFiles) {
  // Each payload follows a four-byte length with the low byte first. The lengths here are 2, 0 and
  // 1, and the zero length must yield an empty payload rather than be skipped or end the file.
  auto ok = read_replay_file(write("ok.bin", {2, 0, 0, 0, 0xAA, 0xBB, 0, 0, 0, 0, 1, 0, 0, 0, 0xCC}));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value(), (ReplayPayloads{{0xAA, 0xBB}, {}, {0xCC}}));
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error_part;
  };
  // In short_len.bin the first payload is whole, but only two bytes remain where the next length
  // needs four. In short_payload.bin the length says 3 and two bytes follow. Payloads are numbered
  // from 0 in the message.
  const Case cases[] = {
      {"empty.bin", {}, "no payloads"},
      {"short_len.bin", {1, 0, 0, 0, 9, 1, 0}, "cut inside a length"},
      {"short_payload.bin", {3, 0, 0, 0, 9, 9}, "cut inside payload 0"},
  };
  for (const auto& c : cases) {
    auto r = read_replay_file(write(c.name, c.bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  EXPECT_FALSE(read_replay_file(dir_ / "missing.bin").ok());
}

TEST_F(ReplayFile, ProfileNamesItsFileRelativeToItsFolder) {
  write("one.bin", {1, 0, 0, 0, 0x05});
  const std::string doc = R"({"serial_number": "SN1", "device_type": 254, "resources": [
      {"path": "s", "access": ["sub"], "schema_id": "0x0001", "format": "postcard",
       "stream": {"rate_hz": 10, "pattern": "replay", "file": "one.bin"}}]})";
  std::ofstream(dir_ / "p.json") << doc;
  auto p = load_profile(dir_ / "p.json");
  ASSERT_TRUE(p.ok()) << p.error();
  // The payloads are already in memory once the profile is loaded. They were found through the
  // profile's own folder, as the document gives only a bare file name.
  ASSERT_NE(p->resource("s")->stream.replay, nullptr);
  EXPECT_EQ(*p->resource("s")->stream.replay, (ReplayPayloads{{0x05}}));

  // With the file gone, loading the profile must fail as a whole instead of giving a stream
  // without payloads.
  std::filesystem::remove(dir_ / "one.bin");
  EXPECT_FALSE(load_profile(dir_ / "p.json").ok());
  // Both halves of the rule: a replay pattern without a file, and a file with another pattern.
  // one.bin is deleted by now, yet the error must still be about the pairing.
  for (const char* stream : {R"({"pattern": "replay"})", R"({"pattern": "record", "file": "one.bin"})"}) {
    const std::string bad = std::string(R"({"serial_number": "SN1", "device_type": 254, "resources": [
        {"path": "s", "access": ["sub"], "schema_id": "0x0001", "format": "postcard", "stream": )") +
                            stream + "}]}";
    auto r = parse_profile(bad);
    ASSERT_FALSE(r.ok()) << stream;
    EXPECT_NE(r.error().find("the replay pattern and a file go together"), std::string::npos) << r.error();
  }
}

TEST(Restamp, ReplacesTheLeadingSeqAndTimestamp) {
  // seq 300 (two bytes), timestamp 1 (one byte), then the rest.
  const Bytes in{0xAC, 0x02, 0x01, 0x03, 'a', 'b', 'c'};
  // The new timestamp takes three varint bytes where the old one took one: 0x40 + 0x04 * 128 +
  // 0x3D * 16384 = 1000000. The sequence number shrinks from two bytes to one, so the message
  // grows from 7 to 8 bytes and everything from 0x03 on moves along unchanged.
  EXPECT_EQ(restamp_message(in, 5, 1'000'000), (Bytes{0x05, 0xC0, 0x84, 0x3D, 0x03, 'a', 'b', 'c'}));
  // Fewer than two varints: as it is.
  EXPECT_EQ(restamp_message(Bytes{0x80}, 5, 6), (Bytes{0x80}));
  // Here one varint is complete but the timestamp is absent. In the line above, 0x80 announces a
  // further byte that never comes.
  EXPECT_EQ(restamp_message(Bytes{0x01}, 5, 6), (Bytes{0x01}));
}

TEST(GloveReplay, ImuFilesHoldRecordsUnderGravity) {
  auto p = find_profile("glove_calibration");
  ASSERT_TRUE(p.ok()) << p.error();
  for (const char* seg : {"palm", "thumb", "index", "middle", "ring", "pinky"}) {
    SCOPED_TRACE(seg);
    const auto* r = p->resource(std::string("imu_raw/") + seg);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->stream.pattern, Pattern::Replay);
    ASSERT_NE(r->stream.replay, nullptr);
    ASSERT_EQ(r->stream.replay->size(), 100u);
    for (const auto& payload : *r->stream.replay) {
      // Decoding the restamped bytes, not the file's, shows that the fields behind the header
      // survive when its length changes.
      auto rec = kivo_core::codec::decode_postcard<kivo_core::schemas::ImuData>(restamp_message(payload, 9, 77));
      ASSERT_TRUE(rec.ok());
      EXPECT_EQ(rec->header.seq, 9u);
      EXPECT_EQ(rec->header.timestamp_us, 77u);
      EXPECT_EQ(rec->header.frame_id, std::string("imu_") + seg);
      const auto& a = rec->linear_acceleration;
      EXPECT_NEAR(std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z), 9.81, 1e-9);
    }
  }
  // Assigning to p replaces the first profile, so pointers taken from it must not be used from
  // here on.
  p = find_profile("glove");
  ASSERT_TRUE(p.ok()) << p.error();
  const auto* spatial = p->resource("emf_spatial_calib_data");
  auto s = kivo_core::codec::decode_postcard<kivo_core::schemas::EmfSpatialCalibrationData>(spatial->value);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->model_id, 1u);
  auto c =
      kivo_core::codec::decode_postcard<kivo_core::schemas::EmfCalibrationData>(p->resource("emf_calib_data")->value);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->channels.size(), 5u);
}

// The calibration profile's streams: per pose, joint angles that move and
// tactile frames of 744 taxels whose pressure follows them; a legacy file of
// 768 taxels; EMF frames of five receivers.
TEST(GloveReplay, CalibrationFilesHoldPosesAndPairedFrames) {
  namespace sc = kivo_core::schemas;
  auto p = find_profile("glove_calibration");
  ASSERT_TRUE(p.ok()) << p.error();
  for (const char* path : {"tactile", "hand_joint_angles", "emf_poses"}) {
    const auto* r = p->resource(path);
    ASSERT_NE(r, nullptr) << path;
    EXPECT_EQ(r->stream.pattern, Pattern::Replay) << path;
    EXPECT_EQ(r->stream.rate_hz, 100) << path;
  }
  // A failed read is recorded here and gives an empty list, so the loops further down run zero
  // times and the test still fails.
  auto payloads = [](const std::string& name) {
    auto r = read_replay_file(profile_dir() / "replay" / name);
    EXPECT_TRUE(r.ok()) << name;
    return r ? std::move(r).value() : ReplayPayloads{};
  };
  // Keeps frame 0 of the first pose, against which frame 0 of each later pose is compared. This
  // relies on four_finger_L_thumb_in staying first in the list below.
  std::vector<float> first_pressure;
  for (const char* pose : {"four_finger_L_thumb_in", "claw_curl", "abduction", "finger_to_palm"}) {
    SCOPED_TRACE(pose);
    const auto joints = payloads(std::string("calib_joints_") + pose + ".bin");
    const auto tactile = payloads(std::string("calib_tactile_") + pose + ".bin");
    ASSERT_EQ(joints.size(), 100u);
    ASSERT_EQ(tactile.size(), joints.size());
    // Start outside any real angle, so that the first frame sets both ends of the range.
    double lo = 1e9, hi = -1e9;
    for (std::size_t i = 0; i < joints.size(); ++i) {
      auto j = kivo_core::codec::decode_postcard<sc::HandJointAngles>(joints[i]);
      auto t = kivo_core::codec::decode_postcard<sc::TactileFrame>(tactile[i]);
      ASSERT_TRUE(j.ok() && t.ok());
      ASSERT_EQ(j->fingers.size(), 5u);
      ASSERT_EQ(t->data.size(), 744u);
      // Joint and tactile frames are paired by index, and equal timestamps show that the two files
      // line up.
      EXPECT_EQ(j->header.timestamp_us, t->header.timestamp_us);
      lo = std::min(lo, j->fingers[1].angles[0]);
      hi = std::max(hi, j->fingers[1].angles[0]);
      for (float v : t->data) EXPECT_TRUE(std::isfinite(v) && v >= 0.0f);
      if (i == 0 && first_pressure.empty()) first_pressure = t->data;
      if (i == 0 && std::string(pose) != "four_finger_L_thumb_in") {
        EXPECT_NE(t->data, first_pressure);
      }
    }
    // Joint angles that stood still would give a spread of 0, so this proves that the pose moves.
    EXPECT_GT(hi - lo, 1e-3);
  }
  for (const auto& payload : payloads("calib_tactile_legacy768.bin")) {
    auto t = kivo_core::codec::decode_postcard<sc::TactileFrame>(payload);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->data.size(), 768u);
  }
  for (const auto& payload : payloads("calib_emf_poses.bin")) {
    auto e = kivo_core::codec::decode_postcard<sc::EmfPoseArray>(payload);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->poses.size(), 5u);
  }
}

}  // namespace
}  // namespace kivo_devsim
