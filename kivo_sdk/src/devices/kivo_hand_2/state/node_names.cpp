#include "kivo_sdk/devices/kivo_hand_2/state/node_names.hpp"

#include <fmt/format.h>

#include <array>

namespace kivo_sdk::devices::kivo_hand_2 {
namespace {

constexpr std::array<std::string_view, 5> kFingers = {"thumb", "index", "middle", "ring", "pinky"};
// Joint names by segment - 1; the thumb's joints are named apart.
constexpr std::array<std::string_view, 5> kThumbJoints = {"cmc_flex", "cmc_abd", "mcp", "ip", "tip_tactile"};
constexpr std::array<std::string_view, 5> kFingerJoints = {"mcp_flex", "mcp_abd", "pip", "dip", "tip_tactile"};

constexpr std::uint8_t kLastFingerNode = 25;

constexpr std::uint8_t kNodesPerFinger = 5;
constexpr std::uint8_t kJointsPerFinger = 4;

}  // namespace

std::string_view finger_name(std::uint8_t finger) noexcept {
  return finger < kFingers.size() ? kFingers[finger] : std::string_view{};
}

std::string node_label(std::uint8_t node) {
  if (node == 0) return "SBOARD";
  if (node > kLastFingerNode) return fmt::format("NODE_{}", node);
  return fmt::format("F{}S{}", (node - 1) / 5, (node - 1) % 5 + 1);
}

std::string node_display_name(std::uint8_t node) {
  if (node == 0) return "sboard";
  if (node > kLastFingerNode) return fmt::format("node_{} (NODE_{})", node, node);
  const int finger = (node - 1) / 5;
  const int slot = (node - 1) % 5;
  const auto& joints = finger == 0 ? kThumbJoints : kFingerJoints;
  return fmt::format("{}_{} ({})", kFingers[finger], joints[slot], node_label(node));
}

std::optional<std::uint8_t> joint_index_of_node(std::uint16_t node) noexcept {
  if (node == 0 || node > kLastFingerNode) return std::nullopt;
  const auto finger = static_cast<std::uint8_t>((node - 1) / kNodesPerFinger);
  const auto segment = static_cast<std::uint8_t>((node - 1) % kNodesPerFinger + 1);
  if (segment == kNodesPerFinger) return std::nullopt;  // the fingertip board
  return static_cast<std::uint8_t>(finger * kJointsPerFinger + (segment - 1));
}

std::string joint_fault_label(std::uint8_t joint) {
  return fmt::format("{}_S{}", finger_name(static_cast<std::uint8_t>(joint / kJointsPerFinger)),
                     joint % kJointsPerFinger + 1);
}

}  // namespace kivo_sdk::devices::kivo_hand_2
