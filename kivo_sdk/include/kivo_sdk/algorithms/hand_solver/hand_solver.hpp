// The glove's hand solver: one frame of five EMF receiver poses (thumb to
// pinky) to the 21 joint angles of the wearer's hand model, per-finger
// confidences and the forward-kinematics frames of the fingers. It wraps the
// per-frame IK (ik_backend.hpp), takes the joint order and limits from the
// hand URDF and checks what the IK returns. Log target
// "kivo_sdk::algorithms::hand_solver".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/algorithms/hand_solver/ik_backend.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::algorithms::hand_solver {

inline constexpr std::string_view kTarget = log_target::kHandSolverTarget;
inline constexpr std::size_t kMovableJoints = 21;
inline constexpr std::size_t kFingers = 5;

// Where the five finger chains end, thumb to pinky.
inline constexpr std::array<std::string_view, kFingers> kCoilJoints{
    "thumb_rx_coil_fixed", "index_rx_coil_fixed", "middle_rx_coil_fixed", "ring_rx_coil_fixed", "pinky_rx_coil_fixed"};

// Names of the skeleton joints: the wrist, then four frames per finger.
inline constexpr std::array<std::string_view, 1 + 4 * kFingers> kSkeletonJointNames{"wrist",
                                                                                    "thumb_cmc",
                                                                                    "thumb_mcp",
                                                                                    "thumb_ip",
                                                                                    "thumb_tip",
                                                                                    "index_finger_mcp",
                                                                                    "index_finger_pip",
                                                                                    "index_finger_dip",
                                                                                    "index_finger_tip",
                                                                                    "middle_finger_mcp",
                                                                                    "middle_finger_pip",
                                                                                    "middle_finger_dip",
                                                                                    "middle_finger_tip",
                                                                                    "ring_finger_mcp",
                                                                                    "ring_finger_pip",
                                                                                    "ring_finger_dip",
                                                                                    "ring_finger_tip",
                                                                                    "pinky_mcp",
                                                                                    "pinky_pip",
                                                                                    "pinky_dip",
                                                                                    "pinky_tip"};

// A movable joint of the hand model, in solution order.
struct HandJoint {
  std::string name;
  bool limited = false;
  double lower = 0;  // rad, when limited
  double upper = 0;
};

struct NamedPose {
  std::string_view name;  // one of kSkeletonJointNames
  kivo_core::schemas::Pose pose;
};

// One solved frame. Poses are in the base frame of the IK's forward
// kinematics (the hand model's wrist).
struct HandSolution {
  kivo_core::schemas::FrameHeader header;  // the EMF frame's
  // Thumb: angles 0-4; index to pinky: four angles and 0.0.
  std::array<kivo_core::schemas::FingerJointAngles, kFingers> fingers{};
  // (EMF confidence + IK quality) / 2 per finger; a NaN or infinite EMF
  // confidence counts as 0.
  std::array<double, kFingers> confidences{};
  // "wrist" at the origin, then the four frames of each finger.
  std::array<NamedPose, 1 + 4 * kFingers> joints{};
  // The fourth frame of each finger.
  std::array<kivo_core::schemas::Pose, kFingers> tips{};
};

class HandSolver {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock of the overshoot warnings; empty: the steady clock.
  using Now = std::function<Clock::time_point()>;

  // The IK from the process-wide factory on the shared worker pool, and the
  // 21 movable joints of the five chains. Every failure is SdkError::Internal
  // with a text starting "hand_solver: ".
  static kivo::Result<HandSolver, SdkError> from_urdf(std::string_view urdf, Handedness side, Now now = {});

  // Solves one frame; SdkError::Internal for a frame without five poses and
  // for an angle that is not finite. Angles beyond a limit are warned about
  // (once per joint per 10 s), never clamped.
  kivo::Result<HandSolution, SdkError> solve(const kivo_core::schemas::EmfPoseArray& frame);

  Handedness side() const noexcept { return side_; }
  const std::vector<HandJoint>& joints() const noexcept { return joints_; }

 private:
  HandSolver(std::unique_ptr<IkBackend> ik, std::vector<HandJoint> joints, Handedness side, Now now);
  void check_overshoot(std::size_t index, double angle);

  std::unique_ptr<IkBackend> ik_;
  std::vector<HandJoint> joints_;
  std::vector<std::optional<Clock::time_point>> last_overshoot_warning_;
  Handedness side_;
  Now now_;
};

}  // namespace kivo_sdk::algorithms::hand_solver
