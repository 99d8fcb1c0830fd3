// The per-pose frame counts both calibration records hand to the host.
#pragma once

#include <cstddef>

#include "kivo_sdk_c/glove_calibration.h"

namespace kivo_sdk_c::calibration {

// Frees the entries' names and the array (allocated with malloc), then sets
// `frames` to NULL and `len` to 0. A NULL array frees nothing.
void free_pose_frames(KivoPoseFrames*& frames, std::size_t& len) noexcept;

}  // namespace kivo_sdk_c::calibration
