// What happens to one frame of hand keypoints before the solve: the
// canonical hand frame, the configured rotation, the finger offsets and the
// pinch attractor, which pulls a near pinch closed.
#pragma once

#include <array>

#include "kivo_retargeting/canonical_frame.hpp"
#include "kivo_retargeting/config.hpp"
#include "kivo_retargeting/topo_cost.hpp"

namespace kivo_retargeting {

struct PreprocessSettings {
  HandSide side = HandSide::Right;
  Vec3d rotation_deg{0.0, 0.0, 0.0};
  Vec3d wrist_offset_m{0.0, 0.0, 0.0};  // index to little finger, points 5 to 20
  Vec3d thumb_offset_m{0.0, 0.0, 0.0};  // thumb, points 1 to 4
  bool has_offsets = false;             // any offset component not 0.0 (NaN counts)
  PinchAttractor pinch;
};

// True when any of the values is not 0.0 (a NaN is not 0.0).
bool any_nonzero(const Vec3d& v);

// The settings of a resolved configuration for its side.
PreprocessSettings preprocess_settings(const ResolvedConfig& config, HandSide side);

// Rz(z) Ry(y) Rx(x) of angles in degrees.
Eigen::Matrix3d rotation_from_degrees(const Vec3d& deg);

// The weight of a fingertip at distance d from the thumb tip: 1 at contact,
// 0 from the threshold t on; s the sigmoid scale.
double pinch_weight(double d, double t, double s);

// Moves the thumb tip and the fingertips near it towards their pinch point;
// only points 4, 8, 12, 16 and 20 can change.
void apply_pinch(Keypoints& points, const PinchAttractor& pinch);

// The 63 values (21 points, x, y, z each) through every step; never fails.
Keypoints preprocess_keypoints(const PreprocessSettings& settings, const std::array<double, 63>& values);

}  // namespace kivo_retargeting
