/*
 * Checks that a tactile frame of the wrong length is refused every time but logged only when its
 * serial changes to another bad length class. The last class of each serial lives in a
 * process-wide map, so the tests first send a valid frame for their serials and only then open the
 * log capture.
 */
#include "kivo_sdk/devices/kivo_glove/model/tactile_len.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"

namespace kivo_sdk::devices::kivo_glove::model {
namespace {

using kivo::log::Level;

TEST(GloveTactileLength, BadRunsLogOnceAndAValidFrameRearms) {
  EXPECT_TRUE(check_tactile_len("tactile", 0x0100, kTactileLenOk, 744, "GL-LEN-1"));
  kivo::log::ScopedCapture capture(Level::Trace);
  struct Frame {
    std::size_t len;
    std::uint8_t cls;
    bool ok;
  };
  // The first 768 logs, the second is silent, 744 ends the run, 768 logs again, and 700 logs at
  // once because its class differs from the one before. Five frames thus give three messages.
  const std::vector<Frame> frames = {
      {768, kTactileLenLegacy, false}, {768, kTactileLenLegacy, false}, {744, kTactileLenOk, true},
      {768, kTactileLenLegacy, false}, {700, kTactileLenOther, false},
  };
  for (const Frame& f : frames) EXPECT_EQ(check_tactile_len("tactile", 0x0100, f.cls, f.len, "GL-LEN-1"), f.ok);
  const std::string legacy =
      "tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744 (24x31). sn=GL-LEN-1 "
      "topic=tactile schema_id=0x0100 actual=768 \u2014 rejecting (not derived/rendered/recorded as new contract)";
  const std::string corrupt =
      "tactile_len_mismatch: corrupt/unsupported tactile length. sn=GL-LEN-1 topic=tactile schema_id=0x0100 "
      "actual=700 expected=744 \u2014 rejecting";
  std::vector<std::string> messages;
  for (const auto& l : capture.sink().lines()) {
    EXPECT_EQ(l.level, Level::Error);
    EXPECT_EQ(l.target, kSharedTarget);
    messages.push_back(l.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{legacy, legacy, corrupt}));
}

TEST(GloveTactileLength, EachSerialKeepsItsOwnClass) {
  // A valid frame first: the map is process-wide and outlives a test.
  EXPECT_TRUE(check_tactile_len("tactile_binary", 0x8101, kTactileLenOk, 744, "GL-LEN-A"));
  EXPECT_TRUE(check_tactile_len("tactile_binary", 0x8101, kTactileLenOk, 744, "GL-LEN-B"));
  kivo::log::ScopedCapture capture(Level::Trace);
  EXPECT_FALSE(check_tactile_len("tactile_binary", 0x8101, kTactileLenLegacy, 768, "GL-LEN-A"));
  EXPECT_FALSE(check_tactile_len("tactile_binary", 0x8101, kTactileLenLegacy, 768, "GL-LEN-B"));
  // GL-LEN-A is still in its legacy run although GL-LEN-B came between, so this call is refused
  // without a third message.
  EXPECT_FALSE(check_tactile_len("tactile_binary", 0x8101, kTactileLenLegacy, 768, "GL-LEN-A"));
  EXPECT_EQ(capture->count_containing(Level::Error, kSharedTarget, "schema_id=0x8101"), 2u);
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::model
