// The left hand's URDF: a right-hand text reflected through the
// transmitter's XZ plane (y to -y; a rotation R to S R S, S = diag(1, -1, 1)).
#pragma once

#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_caliber {

// Mirrors every self-closing `origin` element written xyz first (with an rpy
// after it, or alone) and swaps the robot names right_hand and left_hand.
// Rewritten origins carry ten decimals and a blank before "/>". The first
// unreadable origin value (those with an rpy before those without) fails the
// whole text.
kivo::Result<std::string, std::string> mirror_urdf_y(std::string_view urdf);

// True when the text holds `<robot name="left_hand">` exactly.
bool is_left_hand_urdf(std::string_view urdf);

}  // namespace kivo_caliber
