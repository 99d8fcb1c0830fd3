// Finger reachability planes: per finger the half-space of the transmitter
// frame its receiver coil can reach, from a sweep of the finger's chain over
// a grid of joint angles. A position p is on the reachable side when
// n · p + d is at least -0.01.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/algorithms/hand_chain.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::algorithms {

struct ReachPlane {
  Vec3f n{0, 0, 0};  // unit normal, transmitter frame
  float d = 0;       // metres
};

// Thumb, index, middle, ring, pinky.
using ReachPlanes = std::array<ReachPlane, 5>;

// The sampled angles (radians) of each movable joint of chain `chain`
// (0 thumb .. 4 pinky): five evenly spaced over the joint's range, the
// range negated for a left hand where the chain marks the joint mirrored,
// plus 0 when it lies inside and no sample is within 1e-6 of it.
std::vector<std::vector<float>> reach_samples(std::size_t chain, Handedness side);

// The planes of a joint map that passed check_hand_tree, or the first error
// of the sweep ("finger chain '{}' has no TX XZ reach direction", ...).
kivo::Result<ReachPlanes, std::string> reachability_planes(const JointMap& joints, Handedness side);

// Parses the URDF text, checks its tree and builds the planes: the error text
// of the first step that failed.
kivo::Result<ReachPlanes, std::string> reachability_planes_from_urdf(std::string_view urdf, Handedness side);

}  // namespace kivo_sdk::algorithms
