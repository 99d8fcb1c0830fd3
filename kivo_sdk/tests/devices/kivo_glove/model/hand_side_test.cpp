/*
 * Checks how the encoded hand_side entry is turned into frame names and a side. One shared list of
 * entries runs through the transmitter lookup and the tf and tf_static lookups, and the expected
 * tables are matched to it by position. Exact lower-case names select a side; other input gives a
 * fallback and a warning instead of an error. The fallbacks and their wording differ between the
 * handlers, which is why the full messages are compared.
 */
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_sdk::devices::kivo_glove::model {
namespace {

using kivo::log::Level;

struct Entry {
  const char* what;
  // std::nullopt stands for a dependency that was not supplied at all, which is reported
  // differently from bytes that do not decode.
  std::optional<std::vector<std::uint8_t>> bytes;
};

std::vector<std::uint8_t> postcard(const std::string& s) { return kivo_core::codec::encode_postcard(s); }

// The list is static because view() hands out spans into its bytes. New entries belong at the end,
// or the tables below have to be reordered with it. The undecodable entry announces a string of 5
// bytes and supplies one, so decoding runs out of input.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> e = {
      {"left", postcard("left")},
      {"right", postcard("right")},
      {"Left", postcard("Left")},
      {"absent", std::nullopt},
      {"undecodable", std::vector<std::uint8_t>{0x05, 'l'}},
  };
  return e;
}

// The span borrows the entry's bytes and is valid only as long as the entry itself.
HandSideEntry view(const Entry& e) {
  if (!e.bytes) return std::nullopt;
  return std::span<const std::uint8_t>(*e.bytes);
}

// Each decision, its frames and its one warning ("" for none), row by row
// as entries() lists them.
TEST(GloveHandSide, TransmitterFrameAndSideWithOneWarningPerFallback) {
  // Takes the reason from the codec, so rewording the codec's message does not break this test.
  const std::string undecodable =
      "Failed to deserialize hand_side: " +
      std::string(kivo_core::codec::to_string(kivo_core::codec::PostcardError::DeserializeUnexpectedEnd));
  struct Expect {
    std::string frame;
    Handedness side;
    std::string warning;
  };
  // Matching is case-sensitive: "Left" counts as unknown. The side is then still Left, but the
  // frame is hand_emf_tx rather than l_hand_emf_tx, so the frame tells a default from a real left
  // hand.
  const std::vector<Expect> expect = {
      {"l_hand_emf_tx", Handedness::Left, ""},
      {"r_hand_emf_tx", Handedness::Right, ""},
      {"hand_emf_tx", Handedness::Left, "Unknown hand_side value \"Left\", defaulting to Left / \"hand_emf_tx\""},
      {"hand_emf_tx", Handedness::Left, "hand_side not available in dep_params, defaulting to Left / \"hand_emf_tx\""},
      {"hand_emf_tx", Handedness::Left, undecodable + ", defaulting to Left / \"hand_emf_tx\""},
  };
  // The caller passes the log target, so the same decisions are run under two targets and the
  // warning has to appear under the one given.
  for (std::string_view target : {kSharedTarget, kEmfPosesTarget}) {
    for (std::size_t i = 0; i < expect.size(); ++i) {
      SCOPED_TRACE(entries()[i].what);
      kivo::log::ScopedCapture capture(Level::Trace);
      const TxFrame f = emf_tx_frame(view(entries()[i]), target);
      EXPECT_EQ(f.frame, expect[i].frame);
      EXPECT_EQ(f.side, expect[i].side);
      const auto lines = capture.sink().lines();
      if (expect[i].warning.empty()) {
        EXPECT_TRUE(lines.empty());
      } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Level::Warn);
        EXPECT_EQ(lines[0].target, target);
        EXPECT_EQ(lines[0].message, expect[i].warning);
      }
    }
  }
}

TEST(GloveHandSide, TfAndTfStaticFramesHaveTheirOwnFallbacks) {
  struct Expect {
    std::string wrist;
    std::string tx;
    std::string palm;
    std::vector<std::string> warnings;  // tf's, then tf_static's two
  };
  // The tf fallback is a real side's frame, l_wrist, while the two static frames fall back to
  // names without a side. Rows follow the order of entries().
  const std::vector<Expect> expect = {
      {"l_wrist", "l_hand_emf_tx", "l_palm_imu_link", {}},
      {"r_wrist", "r_hand_emf_tx", "r_palm_imu_link", {}},
      {"l_wrist",
       "hand_emf_tx",
       "palm_imu_link",
       {"tf handler: unknown hand_side \"Left\", falling back to \"l_wrist\"",
        "Unknown hand_side value \"Left\", falling back to \"hand_emf_tx\"",
        "Unknown hand_side value \"Left\", falling back to \"palm_imu_link\""}},
      {"l_wrist",
       "hand_emf_tx",
       "palm_imu_link",
       {"tf handler: hand_side not available, falling back to \"l_wrist\"",
        "hand_side not available, falling back to \"hand_emf_tx\"",
        "hand_side not available, falling back to \"palm_imu_link\""}},
  };
  for (std::size_t i = 0; i < expect.size(); ++i) {
    SCOPED_TRACE(entries()[i].what);
    kivo::log::ScopedCapture capture(Level::Trace);
    // The wrist lookup has to come first, because the warnings are collected in one list and
    // compared in order.
    EXPECT_EQ(tf_wrist_frame(view(entries()[i])), expect[i].wrist);
    const StaticFrames s = tf_static_frames(view(entries()[i]));
    EXPECT_EQ(s.transmitter, expect[i].tx);
    EXPECT_EQ(s.palm_imu, expect[i].palm);
    std::vector<std::string> warnings;
    for (const auto& l : capture.sink().lines()) warnings.push_back(l.message);
    EXPECT_EQ(warnings, expect[i].warnings);
  }
  EXPECT_EQ(wrist_frame(Handedness::Right), "r_wrist");
  EXPECT_EQ(wrist_frame(Handedness::Left), "l_wrist");
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::model
