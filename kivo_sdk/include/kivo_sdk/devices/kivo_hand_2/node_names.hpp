// Names of the nodes on the second-generation hand's internal bus. Node 0 is
// the base board; nodes 1-25 are five per finger (thumb, index, middle, ring,
// pinky), segments 1-4 the joints and segment 5 the fingertip board.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo_sdk::devices::kivo_hand_2 {

// The finger's name, "thumb" to "pinky", for finger 0-4.
std::string_view finger_name(std::uint8_t finger) noexcept;

// "SBOARD" for 0, "F{finger}S{segment}" for 1-25 (node 7 is F1S2),
// "NODE_{n}" above.
std::string node_label(std::uint8_t node);

// The node as fault texts name it: "sboard" for 0, "{finger}_{joint} ({label})"
// for 1-25 (node 1 is "thumb_cmc_flex (F0S1)"), "node_{n} (NODE_{n})" above.
std::string node_display_name(std::uint8_t node);

}  // namespace kivo_sdk::devices::kivo_hand_2
