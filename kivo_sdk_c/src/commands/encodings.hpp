// Payloads of the command functions: the data port of the glove and the
// second-generation hand, and the first-generation hand's joint command with
// its send counter.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo_core/schemas/records.hpp"

namespace kivo_sdk_c::commands {

// The postcard u16 of "data_port": an unsigned LEB128 varint of one to three
// bytes.
std::vector<std::uint8_t> encode_data_port(std::uint16_t port);

// Joints of a first-generation joint command, each given as position,
// velocity and effort.
inline constexpr std::size_t kJointCommandJoints = 20;
using JointCommandEntries = std::span<const std::array<float, 3>, kJointCommandJoints>;

// The command of `entries`: `position` holds the first value of every entry,
// `velocity` the second, `effort` the third, each widened to f64, in entry
// order.
kivo_core::schemas::HandJointCommand hand_joint_command(std::uint32_t seq, JointCommandEntries entries);

// Its postcard payload: `seq` as a varint, then each list as its length
// (varint) and its values as 8-byte little-endian numbers.
std::vector<std::uint8_t> encode_hand_joint_command(const kivo_core::schemas::HandJointCommand& command);

// The sequence numbers of one joint-command publisher: 0 first, one more per
// send, wrapping after 4294967295. Safe to share between threads; concurrent
// sends get distinct numbers.
class JointCommandSeq {
 public:
  std::uint32_t next() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> next_{0};
};

}  // namespace kivo_sdk_c::commands
