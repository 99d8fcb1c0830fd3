/*
 * Converts between node numbers, joint indexes and names. Node 0 is labelled apart; nodes 1 to 25
 * come five to a finger, four joints followed by the fingertip. Joint indexes leave the fingertips
 * out and so run from 0 to 19, which means that a node number and a joint index must not be mixed
 * up.
 */
#include "kivo_sdk/devices/kivo_hand_2/state/node_names.hpp"

#include <fmt/format.h>

#include <array>

namespace kivo_sdk::devices::kivo_hand_2::state {
namespace {

constexpr std::array<std::string_view, 5> kFingerNames = {"thumb", "index", "middle", "ring", "pinky"};
// Joint names by segment - 1; the thumb's joints are named apart.
constexpr std::array<std::string_view, 5> kThumbJoints = {"cmc_flex", "cmc_abd", "mcp", "ip", "tip_tactile"};
constexpr std::array<std::string_view, 5> kFingerJoints = {"mcp_flex", "mcp_abd", "pip", "dip", "tip_tactile"};

constexpr std::uint8_t kLastFingerNode = 25;

// Counts the fingertip, while kJointsPerFinger does not: the first divides node numbers, the
// second joint indexes.
constexpr std::uint8_t kFingerNodes = 5;
constexpr std::uint8_t kJointsPerFinger = 4;

}  // namespace

std::string_view finger_name(std::uint8_t finger) noexcept {
  // An index past the last finger gives an empty view instead of a read out of bounds.
  return finger < kFingerNames.size() ? kFingerNames[finger] : std::string_view{};
}

std::string node_label(std::uint8_t node) {
  if (node == 0) return "SBOARD";
  if (node > kLastFingerNode) return fmt::format("NODE_{}", node);
  // The finger counts from 0 but the segment from 1: node 8 is F1S3.
  return fmt::format("F{}S{}", (node - 1) / 5, (node - 1) % 5 + 1);
}

std::string node_display_name(std::uint8_t node) {
  if (node == 0) return "sboard";
  if (node > kLastFingerNode) return fmt::format("node_{} (NODE_{})", node, node);
  const int finger = (node - 1) / 5;
  const int slot = (node - 1) % 5;
  const auto& joints = finger == 0 ? kThumbJoints : kFingerJoints;
  // Node 8 has finger 1 and slot 2, which gives "index_pip (F1S3)".
  return fmt::format("{}_{} ({})", kFingerNames[finger], joints[slot], node_label(node));
}

std::optional<std::uint8_t> joint_index_of_node(std::uint16_t node) noexcept {
  if (node == 0 || node > kLastFingerNode) return std::nullopt;
  const auto finger = static_cast<std::uint8_t>((node - 1) / kFingerNodes);
  const auto segment = static_cast<std::uint8_t>((node - 1) % kFingerNodes + 1);
  if (segment == kFingerNodes) return std::nullopt;  // the fingertip board
  // Node 8 has finger 1 and segment 3, so its index is 1 * 4 + 2 = 6.
  return static_cast<std::uint8_t>(finger * kJointsPerFinger + (segment - 1));
}

// Works from the joint index, not the node: 6 gives finger 6 / 4 = 1 and segment 6 % 4 + 1 = 3, so
// "index_S3".
std::string joint_fault_label(std::uint8_t joint) {
  return fmt::format("{}_S{}", finger_name(static_cast<std::uint8_t>(joint / kJointsPerFinger)),
                     joint % kJointsPerFinger + 1);
}

}  // namespace kivo_sdk::devices::kivo_hand_2::state
