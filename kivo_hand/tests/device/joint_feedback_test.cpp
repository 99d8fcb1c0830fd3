/*
 * Checks how feedback from the hand becomes joint angles, efforts and fault warnings. One test
 * drives the fault logger directly with an old and a new fault word, another pushes whole frames
 * through a single JointFeedback to see what each frame kind changes. Warnings are read back
 * through a scoped log capture, which has to exist before the call that logs. The last test holds
 * the count-to-radian conversion against the output of a Python script.
 */
#include "kivo_hand/device/core/joint_feedback.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kivo_hand/device/demux/joint_fault_log.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "reference_output.hpp"

namespace kivo_hand {
namespace {

using kivo::log::Level;

std::vector<std::string> warnings(const kivo::log::ScopedCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log->lines()) {
    // A wrong level or target is reported without stopping, so the message still reaches the
    // caller's comparison.
    EXPECT_EQ(line.level, Level::Warn);
    EXPECT_EQ(line.target, log_target::kDeviceDemux);
    out.push_back(line.message);
  }
  return out;
}

TEST(JointFaultLogTest, NewlySetBitsOnly) {
  struct Case {
    std::size_t finger, joint;
    std::uint32_t previous, word;
    std::vector<std::string> expected;
  };
  // Bits set in word but not in previous give warnings; cleared or unchanged bits are silent.
  // Going from 0x1 to 0x2001 adds 0x2000, hence the single overtemperature line. Names count from
  // one, so finger 2, joint 3 is F3J4. Unnamed bits share one hexadecimal line after the named
  // ones, as 0x1E00 does.
  const Case cases[] = {
      {2, 3, 0x1, 0x2001, {"Joint motor F3J4: Overtemperature"}},
      {2, 3, 0x0, 0x200, {"Joint motor F3J4 reports unknown error bit(s): 0x200"}},
      {0, 0, 0x2001, 0x1, {}},
      {4, 3, 0x5, 0x5, {}},
      {1,
       0,
       0x0,
       0x80000103,
       {"Joint motor F2J1: ADC failure", "Joint motor F2J1: Driver communication fault",
        "Joint motor F2J1: Phase overcurrent", "Joint motor F2J1 reports unknown error bit(s): 0x80000000"}},
      {0,
       1,
       0x0,
       0x007F0000 | 0x4000 | 0x8000,
       {"Joint motor F1J2: Board info invalid", "Joint motor F1J2: Encoder2 communication error",
        "Joint motor F1J2: Encoder2 noise detected", "Joint motor F1J2: Flash erase error",
        "Joint motor F1J2: Flash verify error", "Joint motor F1J2: Flash write error",
        "Joint motor F1J2: User config verification failed", "Joint motor F1J2: Flash write count limit reached",
        "Joint motor F1J2 reports unknown error bit(s): 0x8000"}},
      {3,
       2,
       0x0,
       0xF8,
       {"Joint motor F4J3: Encoder1 communication fault", "Joint motor F4J3: Encoder1 noise detected",
        "Joint motor F4J3: Bus overvoltage", "Joint motor F4J3: Bus undervoltage",
        "Joint motor F4J3: Transmission slip detected"}},
      {3,
       2,
       0x0,
       0x4 | 0x1E00,
       {"Joint motor F4J3: Driver fault reported", "Joint motor F4J3 reports unknown error bit(s): 0x1E00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Capturing from Trace up lets a line logged below Warn fail the check in warnings() instead
    // of going unseen. A new capture per case keeps earlier lines out.
    kivo::log::ScopedCapture log(Level::Trace);
    joint_fault_log(c.finger, c.joint, c.previous, c.word);
    EXPECT_EQ(warnings(log), c.expected);
  }
}

PdoFeedback records(std::int32_t position, float effort, std::uint32_t faults) {
  PdoFeedback::PositionEffortFaults f;
  for (auto& r : f.joints) r = {position, effort, faults};
  return {f};
}

TEST(StorePdoFeedbackTest, PositionsEffortsAndFaultWords) {
  JointFeedback feedback;
  EXPECT_EQ(feedback.positions(), JointValues{});
  EXPECT_EQ(feedback.efforts(), JointValues{});

  kivo::log::ScopedCapture log(Level::Warn);
  // -0.25 is exact in a float, so efforts can be compared for equality after widening to double.
  store_pdo_feedback(feedback, records(1000, -0.25f, 0x1));
  for (std::size_t n = 0; n < kJointCount; ++n) {
    const double expected = (is_mirrored_joint(n) ? -1000.0 : 1000.0) / COUNTS_PER_RADIAN;
    EXPECT_DOUBLE_EQ(feedback.positions()[n], expected) << n;
    // Efforts are never negated.
    EXPECT_EQ(feedback.efforts()[n], -0.25) << n;
    EXPECT_EQ(feedback.fault_word(n), 0x1u);
  }
  EXPECT_EQ(log->count_containing(Level::Warn, log_target::kDeviceDemux, "ADC failure"), kJointCount);

  // A positions frame leaves efforts and fault words; the same fault word
  // again warns no more.
  PdoFeedback::Positions p;
  p.counts.fill(-2000);
  store_pdo_feedback(feedback, {p});
  EXPECT_DOUBLE_EQ(feedback.positions()[0], -2000 / COUNTS_PER_RADIAN);
  EXPECT_DOUBLE_EQ(feedback.positions()[16], 2000 / COUNTS_PER_RADIAN);
  EXPECT_EQ(feedback.efforts()[16], -0.25);
  store_pdo_feedback(feedback, records(0, 0.0f, 0x1));
  EXPECT_EQ(log->lines().size(), kJointCount);
  // Mirrored joints may come back as negative zero, which still compares equal to zero.
  EXPECT_EQ(feedback.positions(), JointValues{});
}

}  // namespace
}  // namespace kivo_hand

namespace kivo_hand {
namespace {

// Runs the numpy reference and compares every joint and count it lists,
// exactly (one float64 division and a sign).
TEST(StorePdoFeedbackTest, AnglesMatchTheNumpyReference) {
  std::istringstream lines(testing::reference_output("feedback_radians.py"));
  std::size_t k = 0;
  long long counts = 0;
  std::string radians_text;
  std::size_t checked = 0;
  while (lines >> k >> counts >> radians_text) {
    const double want = std::strtod(radians_text.c_str(), nullptr);
    EXPECT_EQ(counts_to_radians(k, static_cast<std::int32_t>(counts)), want) << "joint " << k << " counts " << counts;
    ++checked;
  }
  // The loop ends at the first text that does not parse, and a failed script yields an empty
  // string, so this total keeps the test from passing on partial output: 20 joints times 61 counts
  // is 1220 lines.
  EXPECT_EQ(checked, 20u * 61u);
}

}  // namespace
}  // namespace kivo_hand
