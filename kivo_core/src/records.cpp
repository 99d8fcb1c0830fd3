#include "kivo_core/schemas/records.hpp"

namespace kivo_core::schemas {

Pose default_pose() {
  Pose p;
  p.orientation.w = 1.0f;
  return p;
}

}  // namespace kivo_core::schemas
