// Names of the nodes on the second-generation hand's internal bus. Node 0 is
// the base board; nodes 1-25 are five per finger (thumb, index, middle, ring,
// pinky), segments 1-4 the joints and segment 5 the fingertip board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_sdk::devices::kivo_hand_2::state {

// The finger's name, "thumb" to "pinky", for finger 0-4.
std::string_view finger_name(std::uint8_t finger) noexcept;

// "SBOARD" for 0, "F{finger}S{segment}" for 1-25 (node 7 is F1S2),
// "NODE_{n}" above.
std::string node_label(std::uint8_t node);

// The node as fault texts name it: "sboard" for 0, "{finger}_{joint} ({label})"
// for 1-25 (node 1 is "thumb_cmc_flex (F0S1)"), "node_{n} (NODE_{n})" above.
std::string node_display_name(std::uint8_t node);

// The joint (0-19, four per finger in finger order) on node n: none for the
// base board, the fingertip boards (segment 5) and ids above 25.
std::optional<std::uint8_t> joint_index_of_node(std::uint16_t node) noexcept;

// The fault log's name of joint 0-19: "{finger}_S{joint % 4 + 1}" (thumb_S1).
std::string joint_fault_label(std::uint8_t joint);

}  // namespace kivo_sdk::devices::kivo_hand_2::state
