/*
 * Converts between joint values and the little-endian PDO payloads. Feedback is parsed according
 * to the read id in its second byte, into positions alone or into records of position, effort and
 * faults. In the other direction, angles in radians become saturated 32-bit counts, mirrored where
 * the joint needs it, and encode_pdo_command packs them. None of it keeps state.
 */
#include "kivo_hand/device/wire/pdo_codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace kivo_hand {

namespace {

constexpr std::size_t kPdoFeedbackHead = 2;
constexpr std::size_t kRecordSize = 12;

std::uint32_t read_u32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void write_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Needed because negating the lowest count overflows: -(-2147483648) is 2147483648, which becomes
// 2147483647.
std::int64_t clamp_i32(std::int64_t v) noexcept {
  return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

}  // namespace

// The first byte isn't examined, and bytes beyond the expected joints are ignored. Truncation
// errors carry the full payload size, head included.
kivo::Result<PdoFeedback, PdoError> parse_pdo_feedback(std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() < kPdoFeedbackHead) return kivo::err(PdoError(PdoError::PayloadTruncated{payload.size()}));
  const std::uint8_t read_id = payload[1];
  const std::uint8_t* data = payload.data() + kPdoFeedbackHead;
  const std::size_t available = payload.size() - kPdoFeedbackHead;
  if (read_id == kPdoReadPositions) {
    if (available < kJointCount * 4) return kivo::err(PdoError(PdoError::PayloadTruncated{payload.size()}));
    PdoFeedback::Positions positions;
    for (std::size_t k = 0; k < kJointCount; ++k)
      positions.counts[k] = static_cast<std::int32_t>(read_u32(data + 4 * k));
    return PdoFeedback{positions};
  }
  if (read_id == kPdoReadPositionEffortFaults) {
    if (available < kJointCount * kRecordSize) return kivo::err(PdoError(PdoError::PayloadTruncated{payload.size()}));
    PdoFeedback::PositionEffortFaults records;
    for (std::size_t k = 0; k < kJointCount; ++k) {
      const std::uint8_t* r = data + kRecordSize * k;
      // Each 12-byte record holds counts at 0, a float's bit pattern at 4 and fault bits at 8.
      records.joints[k] = {static_cast<std::int32_t>(read_u32(r)), std::bit_cast<float>(read_u32(r + 4)),
                           read_u32(r + 8)};
    }
    return PdoFeedback{records};
  }
  return kivo::err(PdoError(PdoError::UnsupportedReadId{read_id}));
}

PdoCommand encode_pdo_command(std::uint8_t mode, const std::array<std::int32_t, kJointCount>& counts) noexcept {
  PdoCommand out{};
  out[0] = 0x01;
  out[1] = mode;
  for (std::size_t k = 0; k < kJointCount; ++k)
    write_u32(out.data() + 2 + 4 * k, static_cast<std::uint32_t>(counts[k]));
  // Four zero bytes close the command, so its size is 2 + 4 * kJointCount + 4.
  write_u32(out.data() + 2 + 4 * kJointCount, 0);
  return out;
}

std::int32_t target_counts(std::size_t k, double radians) noexcept {
  // The range is tested on the double, before the cast, because converting an out-of-range or NaN
  // double to an integer is undefined. NaN gives 0 and infinities saturate.
  const double scaled = std::round(radians * COUNTS_PER_RADIAN);
  std::int64_t counts = 0;
  if (std::isnan(scaled)) {
    counts = 0;
  } else if (scaled >= 2147483647.0) {
    counts = std::numeric_limits<std::int32_t>::max();
  } else if (scaled <= -2147483648.0) {
    counts = std::numeric_limits<std::int32_t>::min();
  } else {
    counts = static_cast<std::int64_t>(scaled);
  }
  if (is_mirrored_joint(k)) counts = clamp_i32(-counts);
  return static_cast<std::int32_t>(counts);
}

JointAngles to_joint_angles(const JointValues& values) noexcept {
  JointAngles out{};
  // Flat index k maps to finger k / kJointsPerFinger and joint k % kJointsPerFinger; with 4 per
  // finger, k = 6 is finger 1, joint 2.
  for (std::size_t k = 0; k < kJointCount; ++k) out[k / kJointsPerFinger][k % kJointsPerFinger] = values[k];
  return out;
}

std::array<std::int32_t, kJointCount> target_counts(const JointAngles& radians) noexcept {
  std::array<std::int32_t, kJointCount> out{};
  for (std::size_t k = 0; k < kJointCount; ++k)
    out[k] = target_counts(k, radians[k / kJointsPerFinger][k % kJointsPerFinger]);
  return out;
}

}  // namespace kivo_hand
