// The PDO frames' payloads. Feedback (hand to host): a byte not interpreted,
// the read_id, then 20 positions (read_id 1) or 20 records of position,
// effort and fault bits (read_id 2). Targets (host to hand): 01, the mode,
// 20 target positions and a zero u32 trailer, 86 bytes. Joints in the order
// k = 4 × finger + joint; positions are signed 32-bit counts,
// COUNTS_PER_RADIAN per radian, joint 0 of the index to pinky fingers counted
// the other way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "kivo_core/result.hpp"
#include "kivo_hand/error/driver_errors.hpp"

namespace kivo_hand {

inline constexpr std::size_t kFingerCount = 5;
inline constexpr std::size_t kJointsPerFinger = 4;
inline constexpr std::size_t kJointCount = kFingerCount * kJointsPerFinger;

// (2^31 − 1) / (2π).
inline constexpr double COUNTS_PER_RADIAN = 341782637.62906086;

// Joint 0 of fingers 1 to 4 (index, middle, ring, pinky): its counts run
// against its angle.
constexpr bool is_mirrored_joint(std::size_t k) noexcept { return k % kJointsPerFinger == 0 && k >= kJointsPerFinger; }

// One joint of a read_id 2 feedback.
struct JointRecord {
  std::int32_t position = 0;  // counts
  float effort = 0;
  std::uint32_t faults = 0;
  bool operator==(const JointRecord&) const = default;
};

struct PdoFeedback {
  // read_id 1.
  struct Positions {
    std::array<std::int32_t, kJointCount> counts{};
    bool operator==(const Positions&) const = default;
  };
  // read_id 2.
  struct PositionEffortFaults {
    std::array<JointRecord, kJointCount> joints{};
    bool operator==(const PositionEffortFaults&) const = default;
  };

  std::variant<Positions, PositionEffortFaults> data;
  bool operator==(const PdoFeedback&) const = default;
};

inline constexpr std::uint8_t kPdoReadPositions = 1;
inline constexpr std::uint8_t kPdoReadPositionEffortFaults = 2;

// The feedback of one PDO payload (the frame's padding may follow it), without
// allocating. PayloadTruncated when shorter than 2 bytes or than the read_id's
// data; UnsupportedReadId for a read_id other than 1 and 2.
kivo::Result<PdoFeedback, PdoError> parse_pdo_feedback(std::span<const std::uint8_t> payload) noexcept;

inline constexpr std::size_t kPdoCommandSize = 86;
// The mode every sender passes.
inline constexpr std::uint8_t kPdoTargetMode = 2;

using PdoCommand = std::array<std::uint8_t, kPdoCommandSize>;
PdoCommand encode_pdo_command(std::uint8_t mode, const std::array<std::int32_t, kJointCount>& counts) noexcept;

// Target angles in radians, [finger][joint].
using JointAngles = std::array<std::array<double, kJointsPerFinger>, kFingerCount>;

// 20 values in joint order n = 4 × finger + joint.
using JointValues = std::array<double, kJointCount>;
JointAngles to_joint_angles(const JointValues& values) noexcept;

// The host angle in radians of `counts` on joint k: negated for a mirrored
// joint.
constexpr double counts_to_radians(std::size_t k, std::int32_t counts) noexcept {
  const double radians = static_cast<double>(counts) / COUNTS_PER_RADIAN;
  return is_mirrored_joint(k) ? -radians : radians;
}

// The counts sent for `radians` on joint k: rounded to the nearest count
// (halves away from zero), clamped to the i32 range, NaN as 0; a mirrored
// joint's counts negated and clamped again (−2^31 goes to 2^31 − 1).
std::int32_t target_counts(std::size_t k, double radians) noexcept;
std::array<std::int32_t, kJointCount> target_counts(const JointAngles& radians) noexcept;

}  // namespace kivo_hand
