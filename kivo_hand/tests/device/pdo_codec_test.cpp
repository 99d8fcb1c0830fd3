/*
 * Checks the byte layout of the cyclic frames in both directions and the conversion from radians
 * to motor counts. Feedback payloads are built by hand, parsed, and read back through the variant
 * alternative that the read id in byte 1 selects. Targets go the other way: angles become counts,
 * and the counts are packed behind a two-byte header. Edge values are pinned in a table, and a
 * Python script supplies a wide set of further angles.
 */
#include "kivo_hand/device/wire/pdo_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "kivo_testing/hex.hpp"
#include "reference_output.hpp"

namespace kivo_hand {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(PdoCodecTest, PositionsFromAnEightyEightBytePayload) {
  std::vector<std::uint8_t> payload = {0x7F, 0x01};
  // The values differ per joint and change sign after joint 0 (7, -993, -1993, ...), so a swapped
  // joint or a lost sign shows up.
  for (std::size_t k = 0; k < kJointCount; ++k) put_u32(payload, static_cast<std::uint32_t>(-1000 * int(k) + 7));
  payload.resize(88, 0);  // the frame's padding
  const auto feedback = parse_pdo_feedback(payload);
  ASSERT_TRUE(feedback.ok()) << feedback.error().to_string();
  const auto* positions = std::get_if<PdoFeedback::Positions>(&feedback->data);
  ASSERT_NE(positions, nullptr);
  for (std::size_t k = 0; k < kJointCount; ++k) EXPECT_EQ(positions->counts[k], -1000 * int(k) + 7) << k;
}

TEST(PdoCodecTest, PositionEffortFaultRecords) {
  std::vector<std::uint8_t> payload = {0x00, 0x02};
  for (std::size_t k = 0; k < kJointCount; ++k) {
    put_u32(payload, static_cast<std::uint32_t>(int(k) - 10));
    // Multiples of 0.25 this small are exact in a float, which makes the equality check on whole
    // records valid.
    put_u32(payload, std::bit_cast<std::uint32_t>(0.25f * float(k)));
    put_u32(payload, 1u << k);
  }
  payload.resize(248, 0);
  const auto feedback = parse_pdo_feedback(payload);
  ASSERT_TRUE(feedback.ok()) << feedback.error().to_string();
  const auto* records = std::get_if<PdoFeedback::PositionEffortFaults>(&feedback->data);
  ASSERT_NE(records, nullptr);
  for (std::size_t k = 0; k < kJointCount; ++k) {
    EXPECT_EQ(records->joints[k], (JointRecord{int(k) - 10, 0.25f * float(k), 1u << k})) << k;
  }
}

TEST(PdoCodecTest, ShortPayloadsAndOtherReadIds) {
  struct Case {
    std::size_t size;
    std::uint8_t read_id;
    const char* error;  // null: decodes
  };
  // The minimum is the two header bytes plus the joint data: 2 + 20 * 4 = 82 for read id 1 and 2 +
  // 20 * 12 = 242 for read id 2. So 88 bytes suffice for positions but not for records. Two bytes
  // are enough to have the read id judged.
  const Case cases[] = {
      {0, 0, "PDO payload truncated: 0 bytes"},
      {1, 1, "PDO payload truncated: 1 bytes"},
      {81, 1, "PDO payload truncated: 81 bytes"},
      {82, 1, nullptr},
      {88, 2, "PDO payload truncated: 88 bytes"},
      {241, 2, "PDO payload truncated: 241 bytes"},
      {242, 2, nullptr},
      {88, 3, "unsupported PDO read_id 0x03"},
      {2, 0, "unsupported PDO read_id 0x00"},
      {504, 0xAB, "unsupported PDO read_id 0xab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> payload(c.size, 0);
    // Payloads of zero or one byte have no read id to set; their expected error is the truncation.
    if (c.size > 1) payload[1] = c.read_id;
    const auto feedback = parse_pdo_feedback(payload);
    if (c.error) {
      ASSERT_FALSE(feedback.ok());
      EXPECT_EQ(feedback.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(feedback.ok());
    }
  }
}

TEST(PdoCodecTest, TargetCountsAtTheEdges) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double radians;
    std::int32_t plain;     // joint 0 of the thumb, joints 1 to 3
    std::int32_t mirrored;  // joint 0 of the index to pinky fingers
  };
  // A full turn is 2^32 / 2 counts, so pi / 2 is 2^29. One radian is about 341782637.79 counts and
  // is rounded, not cut. The mirror sign comes after clamping: infinity becomes 2147483647 and
  // then -2147483647. Negating -2147483648 would not fit in 32 bits, so that case gives
  // 2147483647.
  const Case cases[] = {
      {1.0, 341782638, -341782638},
      {std::numbers::pi / 2, 536870912, -536870912},
      {nan, 0, 0},
      {inf, 2147483647, -2147483647},
      {-inf, -2147483648, 2147483647},
      {1e10, 2147483647, -2147483647},
      {-1e10, -2147483648, 2147483647},
      {0.0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.radians);
    for (std::size_t k : {0u, 1u, 3u, 5u, 19u}) EXPECT_EQ(target_counts(k, c.radians), c.plain) << k;
    for (std::size_t k : {4u, 8u, 12u, 16u}) EXPECT_EQ(target_counts(k, c.radians), c.mirrored) << k;
  }
}

TEST(PdoCodecTest, TargetCommandLayout) {
  JointAngles angles;
  for (auto& finger : angles) finger.fill(std::numbers::pi / 2);
  const PdoCommand command = encode_pdo_command(kPdoTargetMode, target_counts(angles));
  EXPECT_EQ(command[0], 0x01);
  EXPECT_EQ(command[1], 0x02);
  for (std::size_t k = 0; k < kJointCount; ++k) {
    std::uint32_t raw = 0;
    // Joining the bytes by shifts pins little-endian order whatever the byte order of the machine
    // running the test.
    for (int i = 0; i < 4; ++i) raw |= std::uint32_t{command[2 + 4 * k + i]} << (8 * i);
    EXPECT_EQ(static_cast<std::int32_t>(raw), is_mirrored_joint(k) ? -536870912 : 536870912) << k;
  }
  // The counts end at byte 81; the OR is zero only if the four bytes after them are all zero.
  EXPECT_EQ(command[82] | command[83] | command[84] | command[85], 0);
}

// Runs the numpy reference and compares every joint and angle it lists, to
// the count.
TEST(PdoCodecTest, TargetCountsMatchTheNumpyReference) {
  std::istringstream lines(testing::reference_output("target_counts.py"));
  std::size_t k = 0;
  std::string angle_text;
  long long want = 0;
  std::size_t checked = 0;
  while (lines >> k >> angle_text >> want) {
    // Reading the angle as text and converting with strtod also accepts spellings such as nan and
    // inf, which stream extraction into a double does not reliably take.
    const double angle = std::strtod(angle_text.c_str(), nullptr);
    EXPECT_EQ(target_counts(k, angle), want) << "joint " << k << " angle " << angle_text;
    ++checked;
  }
  // Without a lower bound, empty script output would skip the loop and pass.
  EXPECT_GT(checked, 1000u);
}

}  // namespace
}  // namespace kivo_hand
