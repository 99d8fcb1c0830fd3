// The retargeting optimiser of one robot hand model and hand side: frame by
// frame, 21 human hand keypoints in, the robot's 20 joint positions out.
// Each frame is preprocessed (canonical hand frame, rotation, offsets, pinch
// attractor), solved in two bounded SLSQP stages warm-started from the
// previous frame, and the output smoothed by a first-order low-pass.
//
// One call at a time: the optimiser keeps the warm start and the low-pass
// state between frames. A failed frame changes neither.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_numerics/nlopt_seam.hpp"
#include "kivo_retargeting/config.hpp"
#include "kivo_retargeting/error.hpp"
#include "kivo_retargeting/preprocess.hpp"
#include "kivo_retargeting/topo_cost.hpp"

namespace kivo_retargeting {

using KeypointValues = std::array<double, 63>;  // 21 points, x, y, z each
using JointOutput = std::array<float, kJointCount>;

// Output smoothing: last + (new - last) * alpha, in f32.
struct LowPass {
  std::optional<JointOutput> last;
  float alpha = 0.2F;
};

// The 21 points of 63 values: "contains NaN or Inf" at the first value that
// is not finite, "all zeros" when every value is within 1e-8 of zero.
kivo::Result<Keypoints, RetargetError> check_keypoints(const KeypointValues& values);

// Clamps each entry j below both sizes into the tree's limits of joint j.
void clamp_to_joint_limits(const KinematicTree& tree, JointVector& x);

// The refusal of a finite frame whose wrist and middle finger base are at one
// point (every keypoint equal, for one): it has no hand frame to solve in.
inline constexpr const char* kDegenerateKeypoints = "degenerate: the wrist and the middle finger base coincide";

class TopoOptimizer {
 public:
  // Builds the tree ("right" or "left"), checks its 20 joints and the finger
  // chains and sets up the cost. `nlopt` must outlive the optimiser.
  static kivo::Result<TopoOptimizer, RetargetError> create(
      ResolvedConfig config, std::string_view urdf, bool right_hand,
      const kivo_numerics::NloptApi& nlopt = kivo_numerics::system_nlopt());

  // The built-in configuration of `hand_model` (0 the first generation, any
  // other value the second) resolved for `side` (0 left, any other right),
  // with the built-in robot model its `urdf_path` names.
  static kivo::Result<TopoOptimizer, RetargetError> from_builtin(std::uint32_t hand_model, std::uint32_t side);
  // The same steps on a given configuration document.
  static kivo::Result<TopoOptimizer, RetargetError> from_builtin_document(std::string_view yaml, std::uint32_t side);

  // Refuses non-finite values ("contains NaN or Inf") and a frame without a
  // hand frame (`kDegenerateKeypoints`) before anything changes.
  kivo::Result<JointOutput, RetargetError> retarget(const KeypointValues& values);
  // The next frame is a first frame again.
  void reset();

  // The two stages on preprocessed keypoints (the warm start is updated, the
  // low-pass is not).
  kivo::Result<JointOutput, RetargetError> solve_frame(const Keypoints& keypoints);

  const TopoCore& core() const noexcept { return core_; }
  const PreprocessSettings& preprocessing() const noexcept { return preprocess_; }
  const LowPass& low_pass() const noexcept { return low_pass_; }

 private:
  TopoOptimizer(TopoCore core, PreprocessSettings preprocess, float alpha, const kivo_numerics::NloptApi& nlopt);

  TopoCore core_;
  LowPass low_pass_;
  PreprocessSettings preprocess_;
  const kivo_numerics::NloptApi* nlopt_;
};

}  // namespace kivo_retargeting
