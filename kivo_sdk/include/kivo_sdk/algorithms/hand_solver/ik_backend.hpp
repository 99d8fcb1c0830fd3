// The per-frame hand IK as the glove's hand solver sees it: a solver built
// from a hand URDF text, attached to the shared IK worker pool, solving five
// EMF poses at a time. A process-wide factory builds it; by default the
// calibration solver's IK, replaced in tests by a scripted double.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_sdk::algorithms::hand_solver {

// One EMF receiver pose, transmitter frame.
struct IkEmfPose {
  std::array<float, 3> position{};               // m
  std::array<float, 4> orientation{0, 0, 0, 1};  // quaternion x, y, z, w
  float confidence = 0;
};

// A frame of the IK's forward kinematics, in the URDF's base frame.
struct IkFkFrame {
  std::array<float, 3> position{};               // m
  std::array<float, 4> orientation{0, 0, 0, 1};  // quaternion x, y, z, w
};

struct IkFrameResult {
  std::array<double, 21> joint_angles{};  // rad, the movable joints of the five chains thumb to pinky
  std::array<double, 5> quality{};        // per finger, 0 .. 1
  std::array<std::array<IkFkFrame, 4>, 5> frames{};
};

class IkBackend {
 public:
  virtual ~IkBackend() = default;
  // Runs the fingers on the shared IK worker pool from now on.
  virtual kivo::Result<kivo::Unit, std::string> attach_parallel_pool() = 0;
  // One frame, thumb to pinky. The caller checks the angles are finite.
  virtual IkFrameResult solve(std::span<const IkEmfPose, 5> poses) = 0;
};

// Builds an IK solver from a hand URDF text, or says why not.
using IkFactory = std::function<kivo::Result<std::unique_ptr<IkBackend>, std::string>(std::string_view urdf)>;

// The process-wide factory's solver for `urdf`.
kivo::Result<std::unique_ptr<IkBackend>, std::string> make_ik_backend(std::string_view urdf);
// Replaces the process-wide factory; an empty one restores the default.
void set_ik_factory(IkFactory factory);
// The default: the calibration solver's per-frame IK.
kivo::Result<std::unique_ptr<IkBackend>, std::string> make_caliber_ik_backend(std::string_view urdf);

}  // namespace kivo_sdk::algorithms::hand_solver
