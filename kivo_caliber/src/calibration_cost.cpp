/*
 * Computes the weighted least-squares cost of a hand model and its joint angles, with the
 * gradient, over one flat vector: 61 model parameters, then 21 angles for each pose.
 * hand_model_cost decodes the vector, adds each pose's coil, reference, limit and shape terms,
 * then the terms of the model alone. Simple terms have closed-form derivatives; the rest are
 * differenced with moved models that PerturbedModels builds once and shares. A cost function and
 * its gradient counterpart select the same joints or fingers and must change together. Terms
 * tested with sigma_on add nothing when their sigma is off.
 */
#include "kivo_caliber/calibration_cost.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/rotation.hpp"

namespace kivo_caliber {
namespace {

// Step of the finite differences.
constexpr double kFdStep = 1e-6;
constexpr double kHalfPi = 1.5707963267948966;
// Coil offset the four fingers' coils are pulled towards, mm.
const Eigen::Vector3d kCoilCentre(0, -5, 15);
// Transmitter-to-knuckle (index..pinky) and transmitter-to-wrist distances, mm.
constexpr std::array<double, 5> kBaseRefDistances = {44.0, 43.0, 50.0, 50.0, 50.0};
constexpr double kWristRefDistance = 50.0;

// Flexion joints within a finger's angles: thumb cmc_flex, mcp, ip; fingers
// mcp_flex, pip, dip.
std::span<const std::size_t> flexion_joints(std::size_t finger) {
  // Static, because the returned span points into these arrays after the call has ended.
  static constexpr std::size_t kThumb[] = {1, 3, 4};
  static constexpr std::size_t kFinger[] = {0, 2, 3};
  return finger == 0 ? std::span<const std::size_t>(kThumb) : std::span<const std::size_t>(kFinger);
}

void require_angles(std::span<const double> theta) {
  if (theta.size() != kNumJointAngles) throw std::logic_error("expected flat 21-DOF theta slice");
}

// Up to four term values computed together; unused slots stay 0.
using TermValues = std::array<double, 4>;

// The five fingers' frames in the hand frame.
std::array<std::array<Frame, 6>, kFingerCount> hand_frames(const HandModel& model, std::span<const double> theta) {
  std::array<std::array<Frame, 6>, kFingerCount> frames;
  for (std::size_t f = 0; f < kFingerCount; ++f) frames[f] = finger_frames_in_hand(model, f, finger_theta(f, theta));
  return frames;
}

// Sums the squared y of each finger's frame 4, so the cost is 0 when all five lie in the hand's y
// = 0 plane.
double coplanar_of(const std::array<std::array<Frame, 6>, kFingerCount>& frames, double sigma) {
  double sum = 0;
  for (const auto& fr : frames) sum += fr[4].p.y() * fr[4].p.y();
  return sigma_weight(sigma) * sum;
}

double orientation_of(const std::array<std::array<Frame, 6>, kFingerCount>& frames, double sigma) {
  double sum = 0;
  for (const auto& fr : frames) {
    // r(2, 2) is the cosine between the z axis of frame 4 and the hand's z axis, so a turn about z
    // costs nothing. Rounding can push it just past 1, where acos would give NaN; the clamp
    // prevents that.
    const double a = std::acos(std::clamp(fr[4].r(2, 2), -1.0, 1.0));
    sum += a * a;
  }
  return sigma_weight(sigma) * sum;
}

double mcp_x_zero_of(const std::array<std::array<Frame, 6>, kFingerCount>& frames, double sigma) {
  double sum = 0;
  for (std::size_t f = 1; f < kFingerCount; ++f) {
    const double d = frames[f][2].p.x() - frames[f][0].p.x();
    sum += d * d;
  }
  return sigma_weight(sigma) * sum;
}

// coplanar, orientation and mcp_x_zero of a flat hand from one set of
// frames; a term whose sigma is off is 0.
TermValues flat_terms(const HandModel& model, std::span<const double> theta, const CostWeights& w) {
  const bool cop = sigma_on(w.sigma_coplanar), ori = sigma_on(w.sigma_orientation), mcp = sigma_on(w.sigma_mcp_x_zero);
  // Skips the kinematics altogether; with a term on, one set of frames serves all three, which
  // matters as differencing calls this about a hundred times for a flat pose.
  if (!cop && !ori && !mcp) return {0, 0, 0, 0};
  const auto frames = hand_frames(model, theta);
  return {cop ? coplanar_of(frames, w.sigma_coplanar) : 0.0, ori ? orientation_of(frames, w.sigma_orientation) : 0.0,
          mcp ? mcp_x_zero_of(frames, w.sigma_mcp_x_zero) : 0.0, 0.0};
}

// Distances are taken in the hand's x-z plane; moving the transmitter base along y changes none of
// them.
struct BaseDistances {
  double bx = 0, bz = 0;
  std::array<double, 5> d{};  // index..pinky knuckles, then the wrist
};

BaseDistances emf_base_distances(const HandModel& model) {
  const Eigen::Vector3d b = emf_base_in_hand(model).pos;
  BaseDistances out;
  out.bx = b.x();
  out.bz = b.z();
  for (std::size_t f = 1; f < kFingerCount; ++f) {
    const double dx = out.bx - model.finger(f).meta_pos.x(), dz = out.bz - model.finger(f).meta_pos.z();
    out.d[f - 1] = std::sqrt(dx * dx + dz * dz);
  }
  // The wrist is the origin of the hand frame, so a base at x 30 and z 40 is 50 away.
  out.d[4] = std::sqrt(out.bx * out.bx + out.bz * out.bz);
  return out;
}

// The model at x[0..61) with x[j] moved by the step, for j = 0..60; built
// once per evaluation on first use.
class PerturbedModels {
 public:
  // Keeps a reference to base and a view of x, so both must outlive the object and stay unchanged
  // until the first call of at.
  PerturbedModels(const HandModel& base, std::span<const double> x) : base_(base), x_(x.first(NUM_PARAMS)) {}
  const HandModel& at(std::size_t j) {
    // All 61 models are built in one go, so the references handed out stay valid, and an
    // evaluation without differenced terms builds none.
    if (models_.empty()) {
      models_.reserve(NUM_PARAMS);
      std::array<double, NUM_PARAMS> v;
      std::copy(x_.begin(), x_.end(), v.begin());
      for (std::size_t i = 0; i < NUM_PARAMS; ++i) {
        v[i] = x_[i] + kFdStep;
        models_.push_back(HandModel::from_vec(base_, v));
        v[i] = x_[i];
      }
    }
    return models_[j];
  }

 private:
  const HandModel& base_;
  std::span<const double> x_;
  std::vector<HandModel> models_;
};

double difference_sum(const TermValues& moved, const TermValues& at) {
  double s = 0;
  for (std::size_t k = 0; k < at.size(); ++k) s += (moved[k] - at[k]) / kFdStep;
  return s;
}

// Differences of pose terms (model, 21 angles) -> TermValues: central over
// the listed angles of the pose (first angle at `angle_start`), forward over
// all 61 model parameters. A forward difference is off by half the step
// times the curvature; for the stiff contact and flat-hand terms that is as
// large as the gradient near the minimum in the angles and stops the fit
// early, while in the model parameters it stays small.
template <class Terms>
void add_pose_term_differences(const Terms& terms, const TermValues& at, const HandModel& model,
                               std::span<const double> theta, std::span<const std::size_t> angles,
                               std::size_t angle_start, PerturbedModels& perturbed, std::vector<double>& g) {
  std::array<double, kNumJointAngles> up, down;
  std::copy(theta.begin(), theta.end(), up.begin());
  std::copy(theta.begin(), theta.end(), down.begin());
  for (std::size_t i : angles) {
    up[i] = theta[i] + kFdStep;
    down[i] = theta[i] - kFdStep;
    // The two points lie two steps apart while difference_sum divides by one, hence the half: for
    // a squared angle at 3 the sum is 12 and the gradient 6.
    g[angle_start + i] += difference_sum(terms(model, up), terms(model, down)) / 2;
    up[i] = down[i] = theta[i];
  }
  // Needs at to be the terms at this same model and theta; any other base value would be divided
  // by the step and swamp the slope.
  for (std::size_t j = 0; j < NUM_PARAMS; ++j) g[j] += difference_sum(terms(perturbed.at(j), theta), at);
}

// Evaluates the terms once per listed parameter. A parameter left off the list keeps a zero slope
// for them, so the list has to cover what the terms read.
template <class Terms>
void add_model_term_differences(const Terms& terms, const TermValues& at, std::span<const std::size_t> params,
                                PerturbedModels& perturbed, std::vector<double>& g) {
  for (std::size_t j : params) g[j] += difference_sum(terms(perturbed.at(j)), at);
}

constexpr std::array<std::size_t, 21> kAllAngles = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                                    11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

}  // namespace

// Has three outcomes: nothing for a name without the prefix, an index from 1 to 4 for a known
// finger, and an exception for the prefix with any other ending, the thumb included.
std::optional<std::size_t> pinch_target(std::string_view name) {
  static constexpr std::string_view kPrefix = "pinchLoop_";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view finger = name.substr(kPrefix.size());
  for (std::size_t f = 1; f < kFingerCount; ++f) {
    if (finger == finger_name(f)) return f;
  }
  throw std::logic_error(fmt::format("unknown pinchLoop pose: {}", name));
}

// Returns the raw squared sums beside the weighted one, so the errors can also be read in their
// own units. A missing theta_ref leaves ref_sum at 0 and only drops that term.
PoseFit pose_fit(const HandModel& model, std::span<const EmfObservation> observations, std::span<const double> theta,
                 std::optional<std::span<const double>> theta_ref, const CostWeights& w) {
  if (observations.size() != kFingerCount) {
    throw std::logic_error(fmt::format("internal error: expected 5 EMF observations, got {}", observations.size()));
  }
  require_angles(theta);
  if (theta_ref && theta_ref->size() != kNumJointAngles) {
    throw std::logic_error("expected flat 21-DOF theta_ref slice");
  }
  PoseFit out;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerFk fk = finger_fk(model, f, finger_theta(f, theta));
    out.pos_sum += (fk.coil().p - observations[f].pos).squaredNorm();
    // The product is the rotation from the observed to the computed coil; the squared length of
    // its logarithm is the squared angle between them, 0 when they agree.
    out.rot_sum += rotation_log(fk.coil().r * observations[f].rot.transpose()).squaredNorm();
  }
  if (theta_ref) {
    for (std::size_t i = 0; i < kNumJointAngles; ++i) {
      const double d = theta[i] - (*theta_ref)[i];
      out.ref_sum += d * d;
    }
  }
  out.weighted = sigma_weight(w.sigma_emf_pos) * out.pos_sum + sigma_weight(w.sigma_emf_rot) * out.rot_sum +
                 sigma_weight(w.sigma_theta_ref) * out.ref_sum;
  return out;
}

double hyperextension_cost(std::span<const double> theta, const JointLimits& limits, double sigma) {
  if (!sigma_on(sigma)) return 0;
  double sum = 0;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const auto angles = finger_theta(f, theta);
    const auto ranges = limits.finger(f);
    for (std::size_t j : flexion_joints(f)) {
      // Only the lower limit counts: at -0.3 with a lower limit of -0.1 the joint adds 0.04 before
      // weighting, and above the upper limit it adds nothing.
      if (angles[j] < ranges[j].lower) sum += (angles[j] - ranges[j].lower) * (angles[j] - ranges[j].lower);
    }
  }
  return sigma_weight(sigma) * sum;
}

SparseGradient hyperextension_gradient(std::span<const double> theta, const JointLimits& limits, double sigma,
                                       std::size_t angle_start) {
  SparseGradient out;
  if (!sigma_on(sigma)) return out;
  const double w = sigma_weight(sigma);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const auto angles = finger_theta(f, theta);
    const auto ranges = limits.finger(f);
    for (std::size_t j : flexion_joints(f)) {
      if (angles[j] < ranges[j].lower) {
        // Indices refer to the full vector, so the caller adds entries as they are. The value is
        // negative below the limit (-0.4 times the weight at 0.2 under it), which makes descent
        // raise the angle.
        out.emplace_back(angle_start + theta_offset(f) + j, 2 * w * (angles[j] - ranges[j].lower));
      }
    }
  }
  return out;
}

double coplanar_cost(const HandModel& model, std::span<const double> theta, double sigma) {
  require_angles(theta);
  return sigma_on(sigma) ? coplanar_of(hand_frames(model, theta), sigma) : 0.0;
}

double orientation_cost(const HandModel& model, std::span<const double> theta, double sigma) {
  require_angles(theta);
  return sigma_on(sigma) ? orientation_of(hand_frames(model, theta), sigma) : 0.0;
}

double mcp_x_zero_cost(const HandModel& model, std::span<const double> theta, double sigma) {
  require_angles(theta);
  return sigma_on(sigma) ? mcp_x_zero_of(hand_frames(model, theta), sigma) : 0.0;
}

// Squared distance between frame 4 of the thumb and of the target finger, both in the hand frame.
// target must be a finger index; pinch_target supplies 1 to 4.
double pinch_contact_cost(const HandModel& model, std::span<const double> theta, std::size_t target, double sigma) {
  require_angles(theta);
  if (!sigma_on(sigma)) return 0;
  const Eigen::Vector3d thumb = finger_frames_in_hand(model, 0, finger_theta(0, theta))[4].p;
  const Eigen::Vector3d tip = finger_frames_in_hand(model, target, finger_theta(target, theta))[4].p;
  return sigma_weight(sigma) * (thumb - tip).squaredNorm();
}

double tabletop_theta_cost(std::span<const double> theta, double sigma) {
  require_angles(theta);
  if (!sigma_on(sigma)) return 0;
  double sum = 0;
  for (std::size_t f = 1; f < kFingerCount; ++f) {
    const auto a = finger_theta(f, theta);
    // The first angle is pulled to a right angle and the other three to 0; the thumb is left free.
    sum += (a[0] - kHalfPi) * (a[0] - kHalfPi) + a[1] * a[1] + a[2] * a[2] + a[3] * a[3];
  }
  return sigma_weight(sigma) * sum;
}

// Pulls the coil offsets of the four fingers to kCoilCentre and their coil rotations to 0, each
// under its own sigma; the thumb's coil is not pulled.
double emf_rx_range_cost(const HandModel& model, double sigma_pos, double sigma_rot) {
  double pos = 0, rot = 0;
  for (std::size_t f = 1; f < kFingerCount; ++f) {
    pos += (model.finger(f).emf_rx_pos - kCoilCentre).squaredNorm();
    rot += model.finger(f).emf_rx_rpy.squaredNorm();
  }
  return (sigma_on(sigma_pos) ? sigma_weight(sigma_pos) * pos : 0.0) +
         (sigma_on(sigma_rot) ? sigma_weight(sigma_rot) * rot : 0.0);
}

SparseGradient emf_rx_range_gradient(const HandModel& model, double sigma_pos, double sigma_rot) {
  SparseGradient out;
  for (std::size_t f = 1; f < kFingerCount; ++f) {
    const std::size_t b = finger_block_start(f);
    for (int i = 0; i < 3; ++i) {
      if (sigma_on(sigma_pos)) {
        // Within a finger's block of parameters, slots 5 to 7 hold the coil's position and 8 to 10
        // its rotation.
        out.emplace_back(b + 5 + i, 2 * sigma_weight(sigma_pos) * (model.finger(f).emf_rx_pos[i] - kCoilCentre[i]));
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (sigma_on(sigma_rot)) out.emplace_back(b + 8 + i, 2 * sigma_weight(sigma_rot) * model.finger(f).emf_rx_rpy[i]);
    }
  }
  return out;
}

double emf_base_ratio_cost(const HandModel& model, double sigma) {
  if (!sigma_on(sigma)) return 0;
  const BaseDistances b = emf_base_distances(model);
  double num = 0, den = 0;
  for (std::size_t k = 0; k < 5; ++k) {
    num += b.d[k] * kBaseRefDistances[k];
    den += kBaseRefDistances[k] * kBaseRefDistances[k];
  }
  // Scale that fits the reference distances best in the least-squares sense, so only their
  // proportions matter: distances twice the reference throughout give a scale of 2 and no cost.
  const double scale = den <= 1e-12 ? 1.0 : num / den;
  double sum = 0;
  for (std::size_t k = 0; k < 5; ++k)
    sum += (b.d[k] - scale * kBaseRefDistances[k]) * (b.d[k] - scale * kBaseRefDistances[k]);
  return sigma_weight(sigma) * sum;
}

double emf_base_abs_cost(const HandModel& model, double sigma) {
  if (!sigma_on(sigma)) return 0;
  const BaseDistances b = emf_base_distances(model);
  double sum = 0;
  // Without a free scale the size counts as well: distances twice the reference throughout, free
  // for the ratio term, sum to 11285 here.
  for (std::size_t k = 0; k < 5; ++k) sum += (b.d[k] - kBaseRefDistances[k]) * (b.d[k] - kBaseRefDistances[k]);
  return sigma_weight(sigma) * sum;
}

double emf_base_lateral_cost(const HandModel& model, double sigma) {
  if (!sigma_on(sigma)) return 0;
  const BaseDistances b = emf_base_distances(model);
  double mean = 0;
  for (std::size_t f = 1; f < kFingerCount; ++f) mean += model.finger(f).meta_pos.x();
  // Mean over the four fingers; knuckles at x -20, 0, 20 and 40 give 10, and a base at 12 then
  // costs 4 times the weight.
  mean /= 4;
  return sigma_weight(sigma) * (b.bx - mean) * (b.bx - mean);
}

double emf_base_wrist_cost(const HandModel& model, double sigma) {
  if (!sigma_on(sigma)) return 0;
  const double d = emf_base_distances(model).d[4] - kWristRefDistance;
  return sigma_weight(sigma) * d * d;
}

double skeleton_ratio_cost(const HandModel& model, const HandModel& base, bool legacy_meta_ratio, double sigma) {
  if (!sigma_on(sigma)) return 0;
  const double q = 1.0 / (sigma * sigma + 1e-12);
  auto length = [](const FingerParams& p) { return p.bones.proximal + p.bones.middle + p.bones.distal; };
  auto sq = [](double v) { return v * v; };
  double sum = 0, total = 0, base_total = 0;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerParams& p = model.finger(f);
    const FingerParams& r = base.finger(f);
    const double l = length(p), lb = length(r);
    total += l;
    base_total += lb;
    // A finger of almost no length has no usable shares, yet it has already been counted in the
    // totals.
    if (l < 1e-12 || lb < 1e-12) continue;
    // Bones are compared as shares of their finger's length, so 40, 25, 25 matches a base of 20,
    // 12.5, 12.5 at no cost.
    sum += q * sq(p.bones.proximal / l - r.bones.proximal / lb);
    sum += q * sq(p.bones.middle / l - r.bones.middle / lb);
    sum += q * sq(p.bones.distal / l - r.bones.distal / lb);
    if (legacy_meta_ratio) {
      sum += q * sq(p.meta_pos.x() / l - r.meta_pos.x() / lb);
      sum += q * sq(p.meta_pos.z() / l - r.meta_pos.z() / lb);
    }
  }
  // Ties each finger's share of the summed length to the base hand's: scaling the whole hand is
  // free, while lengthening one finger shifts all five shares.
  if (total > 1e-12 && base_total > 1e-12) {
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      sum += q * sq(length(model.finger(f)) / total - length(base.finger(f)) / base_total);
    }
  }
  return sum;
}

CostValue hand_model_cost(std::span<const double> x, const CostContext& ctx) {
  const CostWeights& w = ctx.weights;
  // Six poses need 61 + 126 = 187 entries. A longer vector is accepted and its surplus keeps a
  // zero gradient.
  const std::size_t need = NUM_PARAMS + kNumJointAngles * ctx.poses.size();
  if (x.size() < need) {
    throw std::logic_error(
        fmt::format("full vector length {} is shorter than {} for {} poses", x.size(), need, ctx.poses.size()));
  }
  const HandModel model = HandModel::from_vec(ctx.base_model, x.first(NUM_PARAMS));
  PerturbedModels perturbed(ctx.base_model, x);
  CostValue out{0, std::vector<double>(x.size(), 0.0)};
  std::vector<double>& g = out.gradient;
  double& cost = out.cost;
  const double w_pos = sigma_weight(w.sigma_emf_pos), w_rot = sigma_weight(w.sigma_emf_rot);

  for (std::size_t k = 0; k < ctx.poses.size(); ++k) {
    const SolverPose& pose = ctx.poses[k];
    const std::size_t a = NUM_PARAMS + kNumJointAngles * k;
    const std::span<const double> t = x.subspan(a, kNumJointAngles);
    if (pose.emf.size() != kFingerCount) {
      throw std::logic_error(fmt::format("internal error: expected 5 EMF observations, got {}", pose.emf.size()));
    }
    // Coil poses against the recordings.
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      // The two offsets passed last make the Jacobian entries carry positions in the full vector,
      // so they are added to g without translation.
      const auto [fk, jac] =
          finger_fk_with_jacobian(model, f, finger_theta(f, t), finger_block_start(f), a + theta_offset(f));
      const Eigen::Vector3d dp = fk.coil().p - pose.emf[f].pos;
      const Eigen::Vector3d r = rotation_log(fk.coil().r * pose.emf[f].rot.transpose());
      cost += w_pos * dp.squaredNorm() + w_rot * r.squaredNorm();
      for (const JacobianEntry& e : jac.pos_jacobian) g[e.index] += 2 * w_pos * dp.dot(e.d);
      // The derivative of the rotation log is taken as the identity.
      for (const JacobianEntry& e : jac.rot_jacobian) g[e.index] += 2 * w_rot * r.dot(e.d);
    }
    // Reference angles.
    if (pose.theta_ref) {
      if (pose.theta_ref->size() < kNumJointAngles) throw std::logic_error("expected flat 21-DOF theta_ref slice");
      const double w_ref = sigma_weight(w.sigma_theta_ref);
      for (std::size_t i = 0; i < kNumJointAngles; ++i) {
        const double d = t[i] - (*pose.theta_ref)[i];
        cost += w_ref * d * d;
        g[a + i] += 2 * w_ref * d;
      }
    }
    // Joints bent backwards beyond their limits.
    cost += hyperextension_cost(t, ctx.limits, w.sigma_hyperext);
    for (const auto& [i, v] : hyperextension_gradient(t, ctx.limits, w.sigma_hyperext, a)) g[i] += v;

    // The pose's shape terms.
    if (pose.name == "palmFlat") {
      const auto terms = [&w](const HandModel& m, std::span<const double> th) { return flat_terms(m, th, w); };
      const TermValues at = terms(model, t);
      cost += at[0] + at[1] + at[2];
      // Skips 103 evaluations whose differences would all be 0: two for each of 21 angles and one
      // for each of 61 parameters.
      if (sigma_on(w.sigma_coplanar) || sigma_on(w.sigma_orientation) || sigma_on(w.sigma_mcp_x_zero)) {
        add_pose_term_differences(terms, at, model, t, kAllAngles, a, perturbed, g);
      }
    } else if (pose.name == "tableTop") {
      cost += tabletop_theta_cost(t, w.sigma_tabletop_theta);
      if (sigma_on(w.sigma_tabletop_theta)) {
        const double w_tt = sigma_weight(w.sigma_tabletop_theta);
        for (std::size_t f = 1; f < kFingerCount; ++f) {
          const std::size_t o = theta_offset(f);
          g[a + o] += 2 * w_tt * (t[o] - kHalfPi);
          for (std::size_t j = 1; j < 4; ++j) g[a + o + j] += 2 * w_tt * t[o + j];
        }
      }
      if (sigma_on(w.sigma_mcp_x_zero)) {
        const auto terms = [&w](const HandModel& m, std::span<const double> th) {
          return TermValues{mcp_x_zero_cost(m, th, w.sigma_mcp_x_zero), 0, 0, 0};
        };
        const TermValues at = terms(model, t);
        cost += at[0];
        add_pose_term_differences(terms, at, model, t, kAllAngles, a, perturbed, g);
      }
    } else if (const auto target = pinch_target(pose.name)) {
      if (sigma_on(w.sigma_contact)) {
        const auto terms = [&w, f = *target](const HandModel& m, std::span<const double> th) {
          return TermValues{pinch_contact_cost(m, th, f, w.sigma_contact), 0, 0, 0};
        };
        const TermValues at = terms(model, t);
        cost += at[0];
        // Only the thumb's five angles and the target finger's four can move the two points, so
        // the other twelve are not differenced.
        std::array<std::size_t, 9> angles{};
        for (std::size_t j = 0; j < 5; ++j) angles[j] = j;
        for (std::size_t j = 0; j < 4; ++j) angles[5 + j] = theta_offset(*target) + j;
        add_pose_term_differences(terms, at, model, t, angles, a, perturbed, g);
      }
    }
  }

  // Global priors.
  cost += emf_rx_range_cost(model, w.sigma_rx_pos, w.sigma_rx_rot);
  for (const auto& [i, v] : emf_rx_range_gradient(model, w.sigma_rx_pos, w.sigma_rx_rot)) g[i] += v;

  if (sigma_on(w.sigma_emf_base_ratio) || sigma_on(w.sigma_emf_base_abs) || sigma_on(w.sigma_emf_base_lateral) ||
      sigma_on(w.sigma_emf_base_wrist)) {
    const auto knuckle_terms = [&w](const HandModel& m) {
      return TermValues{emf_base_ratio_cost(m, w.sigma_emf_base_ratio), emf_base_abs_cost(m, w.sigma_emf_base_abs),
                        emf_base_lateral_cost(m, w.sigma_emf_base_lateral), 0};
    };
    const auto all_terms = [&](const HandModel& m) {
      TermValues v = knuckle_terms(m);
      v[3] = emf_base_wrist_cost(m, w.sigma_emf_base_wrist);
      return v;
    };
    const TermValues at = all_terms(model);
    cost += at[0] + at[1] + at[2] + at[3];
    static constexpr std::size_t kTransmitter[] = {0, 1, 2, 3, 4, 5};
    // The x and z of the four knuckles, the first two slots in the blocks that begin at 17, 28, 39
    // and 50. The wrist distance does not read them, which is why knuckle_terms leaves that term
    // out.
    static constexpr std::size_t kKnuckles[] = {17, 18, 28, 29, 39, 40, 50, 51};
    add_model_term_differences(all_terms, at, kTransmitter, perturbed, g);
    // The fourth slot must be 0 here as it is in knuckle_terms; passing an at[3] of 2 would add (0
    // - 2) / 1e-6, a false slope of -2 million.
    add_model_term_differences(knuckle_terms, TermValues{at[0], at[1], at[2], 0}, kKnuckles, perturbed, g);
  }

  if (sigma_on(w.sigma_emf_tx_rpy)) {
    const double w_tx = sigma_weight(w.sigma_emf_tx_rpy);
    // Slots 3 to 5 are the transmitter's rotation, pulled to 0; when both sigmas are on, slot 4 is
    // also pulled to the base model's pitch below.
    for (std::size_t i = 3; i < 6; ++i) {
      cost += w_tx * x[i] * x[i];
      g[i] += 2 * w_tx * x[i];
    }
  }
  const auto pull_to_base = [&](double sigma, std::size_t i, double base_value) {
    if (!(sigma > 0) || !sigma_on(sigma)) return;
    const double wv = sigma_weight(sigma);
    cost += wv * (x[i] - base_value) * (x[i] - base_value);
    g[i] += 2 * wv * (x[i] - base_value);
  };
  pull_to_base(w.sigma_emf_tx_pos_x, 0, ctx.base_model.emf_tx_pos.x());
  pull_to_base(w.sigma_emf_tx_pitch, 4, ctx.base_model.emf_tx_rpy.y());

  if (sigma_on(w.sigma_skeleton_ratio)) {
    const auto terms = [&](const HandModel& m) {
      return TermValues{
          skeleton_ratio_cost(m, ctx.base_model, w.enable_legacy_skeleton_meta_ratio, w.sigma_skeleton_ratio), 0, 0, 0};
    };
    const TermValues at = terms(model);
    cost += at[0];
    std::array<std::size_t, 25> params{};
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      // The first five slots of each block: knuckle x and z, then three bone lengths. The knuckle
      // slots matter only with the legacy ratio on and give zero slopes otherwise.
      for (std::size_t j = 0; j < 5; ++j) params[5 * f + j] = finger_block_start(f) + j;
    }
    add_model_term_differences(terms, at, params, perturbed, g);
  }
  return out;
}

}  // namespace kivo_caliber
