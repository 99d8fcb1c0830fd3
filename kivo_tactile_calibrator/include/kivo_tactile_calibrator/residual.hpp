// The per-frame output of the contact model: from a tactile frame and the
// hand's joint angles, each taxel's residual (reading minus the model's
// prediction, less its bias) and its score (the smoothed residual over the
// predicted scatter), on which the contact detector's thresholds are set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_tactile_calibrator/contact_model.hpp"

namespace kivo_tactile_calibrator {

struct JointSample {
  std::vector<double> q;
  double t = 0.0;  // seconds
};

// Velocities of the joint angles q against the previous sample (zeros
// without one): the difference over dt, over one second when dt is not above
// 1 us; with `clamp` each value limited to [-limit, limit] (NaN stays NaN).
// `out` takes as many values as q.
void joint_velocity(std::span<const double> q, const JointSample* previous, bool clamp, std::vector<double>& out,
                    double t, double limit);

struct ResidualFrame {
  std::vector<float> residual;
  std::vector<float> score;
};

// The state of one running residual computation: the model, the previous
// joint sample, the smoothed residual and the buffers reused every frame.
// Used by one caller at a time.
class TactileResidualState {
 public:
  explicit TactileResidualState(ContactModel model);

  // Forgets the previous joint sample and the smoothing.
  void reset();

  const ContactModel& model() const noexcept { return model_; }
  std::span<const double> velocities() const noexcept { return velocity_; }

 private:
  friend std::optional<ResidualFrame> compute_tactile_residual(TactileResidualState&, std::span<const float>,
                                                               std::optional<std::span<const double>>, std::uint64_t);

  ContactModel model_;
  std::optional<JointSample> previous_;
  std::vector<double> velocity_;
  std::optional<std::vector<float>> baseline_;
  std::vector<float> x_, e_, h1_, h2_, mu_, sigma_, raw_;
};

// Nothing (and the state reset) for a frame of other than 744 values or
// joint angles absent or not 20 values; otherwise the residual and the score.
std::optional<ResidualFrame> compute_tactile_residual(TactileResidualState& state, std::span<const float> pressure,
                                                      std::optional<std::span<const double>> joints,
                                                      std::uint64_t t_us);

// What is reported for a frame without a computed residual: -1 where the
// reading is below zero, 0 elsewhere (and for values the frame lacks).
ResidualFrame fail_closed_residual(std::span<const float> pressure);

}  // namespace kivo_tactile_calibrator
