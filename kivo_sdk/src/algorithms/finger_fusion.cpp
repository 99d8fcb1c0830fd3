/*
 * Chooses each finger's joint angles between the EMF solver and the joint filter without a jump at
 * the change. step() asks the confidence gate first: while it trusts the EMF data, that data feeds
 * the filter and the solver's angles are output; otherwise the output follows the filter's
 * movement from the last output. On return, the remaining difference fades out with the filter's
 * ramp. The last output links the two modes, so it is stored at every step.
 */
#include "kivo_sdk/algorithms/finger_fusion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivo_sdk::algorithms::finger_fusion {

namespace {

constexpr double kMinLength = 1e-4;

}  // namespace

// Trust is slow to gain and quick to lose. With a hold time set, confidence must stay high and
// steady for that long, and one bad sample restarts the count; a trusted gate closes at the first
// sample that is too low or falls too fast.
bool ConfidenceGate::update(double c, double dt) noexcept {
  const double rate = has_last_ ? (c - last_) / dt : 0.0;
  // kAlpha weighs the old value, so a larger one smooths more.
  rate_ = (1 - kAlpha) * rate + kAlpha * rate_;
  last_ = c;
  has_last_ = true;
  if (!trusted_ && kHoldTime > 0) {
    if (c >= kMinConfidence && std::abs(rate_) < kMaxRate) {
      held_ += dt;
    } else {
      held_ = 0;
    }
    trusted_ = held_ >= kHoldTime;
  } else {
    held_ = 0;
    trusted_ = c >= kMinConfidence && !(kDropRate > 0 && rate_ < -kDropRate);
  }
  return trusted_;
}

// Advances the ramp from here only while imu_steps stands still for at least kStallTime and the
// EMF data is trusted. A changed step count restarts the wait.
void RampTimer::update(OnlineJointKf& filter, bool trusted, double dt) noexcept {
  if (valid_ && filter.imu_steps == steps_) {
    accumulated_ += std::max(dt, 0.0);
    if (trusted && accumulated_ >= kStallTime) filter.advance_ramp(dt, kRampTime);
    return;
  }
  accumulated_ = 0;
  steps_ = filter.imu_steps;
  valid_ = true;
}

void configure_filter(OnlineJointKf& filter, bool right) noexcept {
  filter.mirror = right;
  const std::array<double, 4> signs =
      right ? std::array<double, 4>{1, -1, 1, 1} : std::array<double, 4>{-1, -1, -1, -1};
  std::copy(signs.begin(), signs.end(), std::begin(filter.signs));
}

void FingerFusion::leave_filter_mode() noexcept {
  in_filter_mode_ = false;
  offsets_active_ = false;
}

// The first call after filter mode records how far the last output was from the solver, then adds
// that offset with a shrinking weight. With a last output of 1.0 and a solver angle of 0.6,
// progress 0.25 gives 0.6 + 0.4 * 0.75 = 0.9, and progress 1 gives 0.6.
Angles FingerFusion::blend_back(const Angles& a, double progress) {
  if (in_filter_mode_) {
    in_filter_mode_ = false;
    if (has_output_) {
      for (std::size_t i = 0; i < a.size(); ++i)
        offsets_[i] = std::clamp(wrap_angle(last_[i] - a[i]), -std::numbers::pi, std::numbers::pi);
      offsets_active_ = true;
    }
  }
  if (!offsets_active_) return a;
  const double w = 1 - std::clamp(progress, 0.0, 1.0);
  if (w <= 0) {
    offsets_active_ = false;
    return a;
  }
  Angles out;
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + offsets_[i] * w;
  return out;
}

// Only the filter's change since entry is used, so a constant bias against the solver does not
// show: anchor 0.8 with the filter going from 0.5 to 0.6 gives 0.9.
Angles FingerFusion::follow_filter(const Angles& a, const Angles& f) {
  if (!in_filter_mode_) {
    anchor_ = has_output_ ? last_ : a;
    anchor_filter_ = f;
    in_filter_mode_ = true;
  }
  Angles out;
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = anchor_[i] + wrap_angle(f[i] - anchor_filter_[i]);
  return out;
}

FingerResult FingerFusion::step(OnlineJointKf& filter, const FingerFrame& frame, double dt,
                                const std::array<double, 3>& thumb_base) {
  // Read before update() overwrites it; the ramp below is seeded only on the change to trusted.
  const bool was_trusted = gate_.trusted();
  const bool trusted = gate_.update(frame.confidence, dt);

  const std::array<Vec3, 4>& p = frame.joints;
  const std::array<double, 3> lengths{(p[1] - p[0]).norm(), (p[2] - p[1]).norm(), (p[3] - p[2]).norm()};
  // A frame with a collapsed bone keeps the last usable geometry.
  if (lengths[0] > kMinLength && lengths[1] > kMinLength && lengths[2] > kMinLength) {
    geometry_ = FingerGeometry{p[0], lengths};
    geometry_valid_ = true;
  }

  filter.update_palm_closure(frame.orientation_xyzw, frame.confidence);
  filter.emf_trusted = trusted;
  if (trusted && !was_trusted && filter.emf_updated) filter.seed_ramp(kRampThreshold, kRampTarget);
  timer_.update(filter, trusted, dt);

  const Angles& a = frame.solver;
  Angles out = a;
  if (!thumb_) {
    if (trusted) filter.update_emf_angles(a[0], a[1], a[2], a[3]);
    const Angles f = filter.joint_angles();
    const double progress = filter.ramp_active ? filter.ramp_progress : 1.0;
    if (filter.emf_updated) {
      out = trusted ? blend_back(a, progress) : follow_filter(a, f);
    } else {
      leave_filter_mode();
    }
  } else {
    if (geometry_valid_) {
      filter.set_finger_geometry(thumb_base[0], thumb_base[1], thumb_base[2], geometry_.lengths[0],
                                 geometry_.lengths[1], geometry_.lengths[2], geometry_.base);
    }
    if (trusted) filter.update_emf_fingertip(p[3]);
    const std::optional<Vec3> tip = filter.fingertip_position();
    const Angles f = filter.joint_angles();
    const double progress = filter.ramp_active ? filter.ramp_progress : 1.0;
    if (filter.emf_updated && tip && geometry_valid_) {
      if (trusted) {
        out = blend_back(a, progress);
      } else {
        if (!in_filter_mode_) {
          anchor_ = has_output_ ? last_ : a;
          anchor_filter_ = f;
          anchor_tip_ = finger_fk(true, geometry_, anchor_).positions[3];
          anchor_filter_tip_ = *tip;
          in_filter_mode_ = true;
        }
        // The thumb follows the filter's fingertip displacement rather than its joint angles
        // alone, again measured from the moment of entry.
        const Vec3 target = anchor_tip_ + (*tip - anchor_filter_tip_);
        out = solve_thumb(geometry_, mirror_, anchor_, f, anchor_filter_, target).angles;
      }
    } else {
      leave_filter_mode();
    }
  }

  last_ = out;
  has_output_ = true;
  FingerResult r;
  r.angles = out;
  r.state = trusted              ? FusedState::EmfTrusted
            : filter.emf_updated ? FusedState::FilterCorrected
                                 : FusedState::FilterUncorrected;
  // Computed from the fused angles, so the joint positions agree with the output.
  if (geometry_valid_) r.fk = finger_fk(thumb_, geometry_, out);
  return r;
}

}  // namespace kivo_sdk::algorithms::finger_fusion
