// The glove profiles' moving hand (make_glove_motion.py's files) and the
// control channel's motion command that switches the glove's streams to the
// calibration sessions.
#include <gtest/gtest.h>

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
      for (std::size_t k = 0; k < 5; ++k) {
        float field = 0.0f;
        for (std::size_t i = 0; i < 9; ++i) {
          EXPECT_GE(f->data[18 * k + i], 0.0f);
          field += f->data[18 * k + i];
          const float phase = f->data[18 * k + 9 + i];
          EXPECT_TRUE(phase == 0.0f || std::abs(phase - 3.14159265f) < 1e-6f) << phase;
        }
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
      EXPECT_EQ((std::array{z->palm.size(), z->thumb.size(), z->index.size(), z->middle.size(), z->ring.size(),
                            z->pinky.size()}),
                (std::array<std::size_t, 6>{308, 50, 45, 60, 54, 55}));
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

TEST(GloveMotion, CommandSwitchesTheGlovesStreams) {
  struct Case {
    const char* profile;
    const char* line;
    std::string reply;
  };
  const Case cases[] = {
      {"glove", "motion calibrate", "MOTION emf_raw_data replay/motion_calibration_emf_raw.bin\nOK\n"},
      {"glove", "motion hand",
       "MOTION emf_raw_data replay/motion_emf_raw.bin\nMOTION tactile replay/motion_tactile.bin\n"
       "MOTION tactile_zones replay/motion_tactile_zones.bin\nOK\n"},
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
    Options o;
    o.profile = find_profile(c.profile).value();
    o.pty = false;
    auto dev = Device::start(std::move(o));
    ASSERT_TRUE(dev.ok()) << dev.error();
    const std::string reply = run_control_line(**dev, c.line);
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << reply;
  }
}

}  // namespace
}  // namespace kivo_devsim
