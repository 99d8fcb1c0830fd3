// The glove profiles' moving hand (make_glove_motion.py's files) and the
// control channel's motion command that switches the glove's streams to the
// calibration sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_devsim/control.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_devsim/profile.hpp"

namespace kivo_devsim {
namespace {

namespace sc = kivo_core::schemas;

TEST(GloveMotion, StreamsCarryTheSolversLayouts) {
  for (const char* profile : {"glove", "glove_calibration"}) {
    SCOPED_TRACE(profile);
    auto p = find_profile(profile);
    ASSERT_TRUE(p.ok()) << p.error();
    const auto* emf = p->resource("emf_raw_data");
    ASSERT_NE(emf, nullptr);
    ASSERT_EQ(emf->stream.pattern, Pattern::Replay);
    ASSERT_NE(emf->stream.replay, nullptr);
    for (const auto& payload : *emf->stream.replay) {
      auto f = kivo_core::codec::decode_postcard<sc::EmfRawData>(payload);
      ASSERT_TRUE(f.ok());
      // Five channels of amplitudes and phases, then the transmitter feedback.
      ASSERT_EQ(f->data.size(), 5u * 18 + 6);
      // Each channel takes 18 floats, nine amplitudes and then nine phases. Channel 2, for
      // example, has its amplitudes at 36 to 44 and its phases at 45 to 53. The six feedback
      // values at 90 to 95 are only counted in the size.
      for (std::size_t k = 0; k < 5; ++k) {
        float field = 0.0f;
        for (std::size_t i = 0; i < 9; ++i) {
          EXPECT_GE(f->data[18 * k + i], 0.0f);
          field += f->data[18 * k + i];
          const float phase = f->data[18 * k + 9 + i];
          // The amplitudes are never negative, so a reversed sign can only show as a phase of pi.
          // The tolerance allows for pi rounded to a float.
          EXPECT_TRUE(phase == 0.0f || std::abs(phase - 3.14159265f) < 1e-6f) << phase;
        }
        // Single amplitudes may be zero, but not all nine of a channel at once.
        EXPECT_GT(field, 0.0f) << "channel " << k;
      }
    }
    const auto* zones = p->resource("tactile_zones");
    ASSERT_NE(zones, nullptr);
    ASSERT_NE(zones->stream.replay, nullptr);
    std::size_t pressed = 0;
    for (const auto& payload : *zones->stream.replay) {
      auto z = kivo_core::codec::decode_postcard<sc::TactileZones>(payload);
      ASSERT_TRUE(z.ok());
      // Comparing the six sizes as one array shows all of them in a single failure message.
      EXPECT_EQ((std::array{z->palm.size(), z->thumb.size(), z->index.size(), z->middle.size(), z->ring.size(),
                            z->pinky.size()}),
                (std::array<std::size_t, 6>{308, 50, 45, 60, 54, 55}));
      // The comparison adds 1 for a frame whose first index taxel is above 0.5 and 0 otherwise.
      pressed += z->index.front() > 0.5f;
    }
    // The index fingertip presses in the fist and its pinch, not throughout.
    EXPECT_GT(pressed, 0u);
    EXPECT_LT(pressed, zones->stream.replay->size());
  }
  auto glove = find_profile("glove");
  ASSERT_TRUE(glove.ok());
  const auto* tactile = glove->resource("tactile");
  ASSERT_NE(tactile, nullptr);
  ASSERT_NE(tactile->stream.replay, nullptr);
  for (const auto& payload : *tactile->stream.replay) {
    auto t = kivo_core::codec::decode_postcard<sc::TactileFrame>(payload);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->data.size(), 24u * 31);
  }
}

// EXPECT is used because the ASSERT macros need a function that returns void. A payload that fails
// to decode marks the test as failed and is left out, so the result can be shorter than the input.
std::vector<sc::ImuData> imu_records(const ReplayPayloads& payloads) {
  std::vector<sc::ImuData> out;
  for (const auto& payload : payloads) {
    auto rec = kivo_core::codec::decode_postcard<sc::ImuData>(payload);
    EXPECT_TRUE(rec.ok());
    if (rec) out.push_back(*rec);
  }
  return out;
}

double norm(const sc::Vector3F64& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// The angle (rad) of the rotation that the gyro readings add up to over the
// records, each held for dt.
double turned_angle(const std::vector<sc::ImuData>& records, double dt) {
  // Starts as the identity rotation, with the scalar part last.
  std::array<double, 4> q{0.0, 0.0, 0.0, 1.0};  // x, y, z, w
  for (const auto& r : records) {
    const auto& w = r.angular_velocity;
    const double angle = norm(w) * dt;
    // A zero rate turns nothing, and the division by its norm below would give NaN.
    if (angle == 0.0) continue;
    // Dividing by the norm here makes w * s the unit axis times sin(angle / 2), the vector part of
    // the step's quaternion.
    const double s = std::sin(angle / 2) / norm(w), c = std::cos(angle / 2);
    const std::array<double, 4> d{w.x * s, w.y * s, w.z * s, c};
    // The product q * d puts the new step on the right, so each rate is taken in the frame the
    // segment has already turned to. The four components are computed from the old q before any of
    // it is overwritten.
    q = {q[3] * d[0] + q[0] * d[3] + q[1] * d[2] - q[2] * d[1], q[3] * d[1] - q[0] * d[2] + q[1] * d[3] + q[2] * d[0],
         q[3] * d[2] + q[0] * d[1] - q[1] * d[0] + q[2] * d[3], q[3] * d[3] - q[0] * d[0] - q[1] * d[1] - q[2] * d[2]};
  }
  // q and -q are the same rotation, so the absolute value picks the shorter angle, between 0 and
  // pi. The min keeps a scalar part rounded to just above 1 from making acos return NaN. A scalar
  // part of 0.99969 gives about 0.05 rad, the limit the tests use.
  return 2.0 * std::acos(std::min(1.0, std::abs(q[3])));
}

// The IMUs ride on the moving hand: one loop as long as the EMF loop, the
// palm still under gravity, each finger turning and back where it started.
TEST(GloveMotion, ImuStreamsFollowTheHand) {
  auto p = find_profile("glove");
  ASSERT_TRUE(p.ok()) << p.error();
  const auto* emf = p->resource("emf_raw_data");
  ASSERT_NE(emf->stream.replay, nullptr);
  for (const char* seg : {"palm", "thumb", "index", "middle", "ring", "pinky"}) {
    SCOPED_TRACE(seg);
    const auto* r = p->resource(std::string("imu_raw/") + seg);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->stream.replay, nullptr);
    EXPECT_EQ(r->stream.replay_hz, 100);
    EXPECT_EQ(r->stream.gear, "imu");
    const auto records = imu_records(*r->stream.replay);
    // Equal counts keep the two loops in step, and also show that imu_records left nothing out.
    ASSERT_EQ(records.size(), emf->stream.replay->size());
    double fastest = 0.0;
    for (const auto& rec : records) {
      EXPECT_EQ(rec.header.frame_id, std::string("imu_") + seg);
      fastest = std::max(fastest, norm(rec.angular_velocity));
      // seg is a char pointer, so it is made a string to compare the text and not the address.
      if (std::string(seg) == "palm") {
        EXPECT_NEAR(norm(rec.linear_acceleration), 9.81, 1e-9);
      }
    }
    if (std::string(seg) == "palm") {
      // The maximum starts at 0.0, so this holds only if no record has any rotation at all.
      EXPECT_EQ(fastest, 0.0);
    } else {
      // A finger that never moved would pass the net angle check below, so a peak above 3 rad/s is
      // asked for first. The 0.01 s step there matches the replay rate of 100 Hz.
      EXPECT_GT(fastest, 3.0);
      EXPECT_LT(turned_angle(records, 0.01), 0.05);
    }
  }
}

// The IMU-mount motions: the segment still for the rest the calibration
// waits for, then turning; the IMU at the 200 Hz gear.
TEST(GloveMotion, ImuMountMotionsRestThenMove) {
  for (const char* seg : {"palm", "thumb", "index", "middle", "ring", "pinky"}) {
    SCOPED_TRACE(seg);
    auto payloads = read_replay_file(profile_dir() / fmt::format("replay/motion_imu_mount_{}_imu.bin", seg));
    ASSERT_TRUE(payloads.ok()) << payloads.error();
    const auto records = imu_records(*payloads);
    // More than five seconds at 200 Hz. It also keeps records.size() - 400 further down from
    // wrapping below zero.
    ASSERT_GT(records.size(), 1000u);
    const double rest_s = std::string(seg) == "palm" ? 2.0 : 3.0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].header.timestamp_us, i * 5000u);
      // The rest covers records 0 to 399 for the palm (2 s) and 0 to 599 for a finger (3 s). Later
      // records only have their 5000 us timestamp step checked here.
      if (i >= rest_s * 200) continue;
      EXPECT_EQ(norm(records[i].angular_velocity), 0.0) << i;
      EXPECT_NEAR(norm(records[i].linear_acceleration), 9.81, 1e-6) << i;
    }
    // The last two seconds still again.
    for (std::size_t i = records.size() - 400; i < records.size(); ++i) {
      EXPECT_LT(norm(records[i].angular_velocity), 1e-9) << i;
    }
    // Counts records above 0.8 rad/s wherever they lie; more than 600 of them at 5 ms make over
    // three seconds.
    const auto fast =
        std::count_if(records.begin(), records.end(), [](const auto& r) { return norm(r.angular_velocity) > 0.8; });
    // Three seconds and more of fast motion: the receiver fit's 300 pairs.
    EXPECT_GT(fast, 600) << fast;
    EXPECT_LT(turned_angle(records, 0.005), 0.05);
  }
}

TEST(GloveMotion, CommandSwitchesTheGlovesStreams) {
  struct Case {
    const char* profile;
    const char* line;
    std::string reply;
  };
  // A good line is answered with one MOTION line per switched stream, then OK. The imu-mount
  // motion switches the EMF stream and the IMU of the named segment only. An unknown segment or
  // pose gets the usage error, while a well-formed line for a device without the EMF stream names
  // the missing resource.
  const Case cases[] = {
      {"glove", "motion calibrate", "MOTION emf_raw_data replay/motion_calibration_emf_raw.bin\nOK\n"},
      {"glove", "motion hand",
       "MOTION emf_raw_data replay/motion_emf_raw.bin\nMOTION tactile replay/motion_tactile.bin\n"
       "MOTION tactile_zones replay/motion_tactile_zones.bin\nMOTION imu_raw/palm replay/motion_imu_palm.bin\n"
       "MOTION imu_raw/thumb replay/motion_imu_thumb.bin\nMOTION imu_raw/index replay/motion_imu_index.bin\n"
       "MOTION imu_raw/middle replay/motion_imu_middle.bin\nMOTION imu_raw/ring replay/motion_imu_ring.bin\n"
       "MOTION imu_raw/pinky replay/motion_imu_pinky.bin\nOK\n"},
      {"glove", "motion imu-mount ring",
       "MOTION emf_raw_data replay/motion_imu_mount_ring_emf_raw.bin\n"
       "MOTION imu_raw/ring replay/motion_imu_mount_ring_imu.bin\nOK\n"},
      {"glove", "motion imu-mount palm",
       "MOTION emf_raw_data replay/motion_imu_mount_palm_emf_raw.bin\n"
       "MOTION imu_raw/palm replay/motion_imu_mount_palm_imu.bin\nOK\n"},
      {"glove", "motion imu-mount wrist", "ERR usage: motion hand"},
      {"glove", "motion imu-mount", "ERR usage: motion hand"},
      {"glove", "motion tactile claw_curl",
       "MOTION emf_raw_data replay/motion_tactile_claw_curl_emf_raw.bin\n"
       "MOTION tactile replay/motion_tactile_claw_curl.bin\nOK\n"},
      // The calibration glove's tactile stream is a replay too.
      {"glove_calibration", "motion tactile abduction",
       "MOTION emf_raw_data replay/motion_tactile_abduction_emf_raw.bin\n"
       "MOTION tactile replay/motion_tactile_abduction.bin\nOK\n"},
      {"glove", "motion", "ERR usage: motion hand"},
      {"glove", "motion tactile fist", "ERR usage: motion hand"},
      {"glove", "motion hand now", "ERR usage: motion hand"},
      {"example", "motion hand", "ERR no resource 'emf_raw_data'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Every case starts its own device, so no line sees streams switched by an earlier one.
    Options o;
    o.profile = find_profile(c.profile).value();
    o.pty = false;
    auto dev = Device::start(std::move(o));
    ASSERT_TRUE(dev.ok()) << dev.error();
    const std::string reply = run_control_line(**dev, c.line);
    // Only the start of the reply is compared, so the error cases need not spell out the whole
    // usage text. The accepted cases give their reply down to the OK line.
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << reply;
  }
}

}  // namespace
}  // namespace kivo_devsim
