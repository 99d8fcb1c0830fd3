/*
 * Releases a record's pose entries, the names first, while the array that holds their pointers
 * still exists.
 */
#include "glove_calibration/pose_frames.hpp"

#include <cstdlib>

namespace kivo_sdk_c::calibration {

void free_pose_frames(KivoPoseFrames*& frames, std::size_t& len) noexcept {
  if (frames != nullptr) {
    for (std::size_t i = 0; i < len; ++i) std::free(frames[i].pose_name);
  }
  std::free(frames);
  frames = nullptr;
  len = 0;
}

}  // namespace kivo_sdk_c::calibration
