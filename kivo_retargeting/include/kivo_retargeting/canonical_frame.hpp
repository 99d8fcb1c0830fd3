// The hand's own frame: the 21 keypoints moved so that the wrist is the
// origin and the axes follow the palm plane through the wrist and the bases
// of the index and middle fingers, whatever the tracker's frame was.
#pragma once

#include "kivo_retargeting/config.hpp"
#include "kivo_retargeting/topo_cost.hpp"

namespace kivo_retargeting {

// Output point i is (-G b, G c, -a) with a, b, c the point's coordinates
// along the palm direction (middle-finger base towards the wrist), the palm
// normal and the direction towards the index-finger side, and G = +1 for the
// right hand, -1 for the left. Never fails: degenerate input (wrist and
// middle-finger base together) gives NaN points, and so do centred points
// that are not finite, which never reach the decomposition.
Keypoints canonical_hand_frame(const Keypoints& keypoints, HandSide side);

}  // namespace kivo_retargeting
