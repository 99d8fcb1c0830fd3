/*
 * Turns a frame of pressures and joint angles into a residual and a score per taxel, by
 * subtracting the pressure that the model predicts from joint angles and velocities.
 * TactileResidualState carries the previous joint sample and a smoothed baseline from frame to
 * frame, so frames must be fed in time order. An unusable frame resets both, and the next good one
 * starts afresh. fail_closed_residual gives output of the same shape without a model.
 */
#include "kivo_tactile_calibrator/residual.hpp"

#include <algorithm>
#include <cmath>

namespace kivo_tactile_calibrator {

namespace {

constexpr double kVelocityLimit = 50.0;

}  // namespace

void joint_velocity(std::span<const double> q, const JointSample* previous, bool clamp, std::vector<double>& out,
                    double t, double limit) {
  // Without a previous sample of the same length the velocities stay zero.
  out.assign(q.size(), 0.0);
  if (previous == nullptr || previous->q.size() != q.size()) return;
  const double dt = t - previous->t;
  // A step of 1e-6 or less, or a NaN one, divides by 1, so repeated or reversed times can't blow
  // up the result.
  const double div = dt > 1e-6 ? dt : 1.0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    double v = (q[i] - previous->q[i]) / div;
    // With a limit of 50, a move of 0.6 in 0.01 gives 60 and is cut to 50.
    if (clamp && !std::isnan(v)) v = std::clamp(v, -limit, limit);
    out[i] = v;
  }
}

// The work buffers get their size once here and are reused by each frame.
TactileResidualState::TactileResidualState(ContactModel model)
    : model_(std::move(model)),
      velocity_(kModelJoints, 0.0),
      x_(kStateDim),
      e_(kModelTaxels),
      h1_(kHidden),
      h2_(kHidden),
      mu_(kModelTaxels),
      sigma_(kModelTaxels),
      raw_(kModelTaxels) {}

void TactileResidualState::reset() {
  previous_.reset();
  baseline_.reset();
}

std::optional<ResidualFrame> compute_tactile_residual(TactileResidualState& s, std::span<const float> p,
                                                      std::optional<std::span<const double>> joints,
                                                      std::uint64_t t_us) {
  // Joint angles of another length count as absent.
  if (p.size() != kModelTaxels || !joints || joints->size() != kModelJoints) {
    s.reset();
    return std::nullopt;
  }
  const std::span<const double> q = *joints;
  const double t = static_cast<double>(t_us) * 0.000001;
  joint_velocity(q, s.previous_ ? &*s.previous_ : nullptr, true, s.velocity_, t, kVelocityLimit);
  // Must follow joint_velocity, which still needs the older sample.
  s.previous_ = JointSample{std::vector<double>(q.begin(), q.end()), t};

  const ContactNpzParams& prm = s.model_.params;
  auto normalised = [&](double value, std::size_t k) {
    const double sd = prm.state_std[k];
    // The floor of 0.001 keeps a joint that hardly moved in training from dividing by nearly zero;
    // a NaN deviation gets the same floor.
    const double div = std::isnan(sd) ? 0.001 : std::max(sd, 0.001);
    return std::clamp(static_cast<float>((value - prm.state_mean[k]) / div), -5.0f, 5.0f);
  };
  for (std::size_t j = 0; j < kModelJoints; ++j) {
    s.x_[j] = normalised(q[j], j);
    s.x_[kModelJoints + j] = normalised(s.velocity_[j], kModelJoints + j);
  }
  s.model_.mlp->forward_into(s.x_, s.h1_, s.h2_, s.mu_, s.sigma_, s.raw_);

  for (std::size_t i = 0; i < kModelTaxels; ++i) {
    const float pi = p[i];
    if (prm.valid_mask[i] == 0 || !std::isfinite(pi) || pi < 0.0f) {
      s.e_[i] = 0.0f;
      continue;
    }
    // A prediction that is not finite counts as 0. Otherwise, a pressure of 3.5 with a prediction
    // of 2.4 gives m = 2 and an error of 1.5.
    const float m = std::isfinite(s.mu_[i]) ? std::clamp(s.mu_[i], -2.0f, 2.0f) : 0.0f;
    s.e_[i] = std::clamp(pi - m, -2.0f, 2.0f);
  }
  // The first frame after a reset seeds the baseline directly, so it need not climb from zero.
  if (!s.baseline_) {
    s.baseline_.emplace(kModelTaxels);
    for (std::size_t i = 0; i < kModelTaxels; ++i) (*s.baseline_)[i] = s.e_[i] - prm.bias_offset[i];
  } else {
    // An old value of 1.0 and a new one of 2.0 give 0.6 + 0.8 = 1.4.
    for (std::size_t i = 0; i < kModelTaxels; ++i)
      (*s.baseline_)[i] = 0.6f * (*s.baseline_)[i] + 0.4f * (s.e_[i] - prm.bias_offset[i]);
  }
  ResidualFrame out{std::vector<float>(kModelTaxels), std::vector<float>(kModelTaxels)};
  for (std::size_t i = 0; i < kModelTaxels; ++i) {
    const float b = (*s.baseline_)[i];
    const float sg = s.sigma_[i];
    // Only a positive baseline scores: 1.4 with a sigma of 0.7 gives 2, and a negative baseline
    // gives 0.
    const float score =
        (std::isnan(b) ? 0.0f : std::max(b, 0.0f)) / (std::isnan(sg) ? 0.000001f : std::max(sg, 0.000001f));
    const float e = prm.valid_mask[i] != 0 ? s.e_[i] - prm.bias_offset[i] : 0.0f;
    // A negative pressure is passed on as -1 in both outputs, whatever the mask says.
    if (p[i] < 0.0f) {
      out.residual[i] = -1.0f;
      out.score[i] = -1.0f;
    } else {
      out.residual[i] = e;
      out.score[i] = score;
    }
  }
  return out;
}

ResidualFrame fail_closed_residual(std::span<const float> pressure) {
  ResidualFrame out{std::vector<float>(kModelTaxels, 0.0f), std::vector<float>(kModelTaxels, 0.0f)};
  // Taxels beyond a short input stay 0, and surplus input is ignored.
  const std::size_t n = std::min(pressure.size(), kModelTaxels);
  for (std::size_t i = 0; i < n; ++i) {
    if (pressure[i] < 0.0f) out.residual[i] = out.score[i] = -1.0f;
  }
  return out;
}

}  // namespace kivo_tactile_calibrator
