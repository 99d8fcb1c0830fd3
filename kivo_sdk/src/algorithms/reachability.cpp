/*
 * Finds for each finger chain a plane in the transmitter frame that its sampled coil positions
 * stay on one side of. The plane's direction comes from the resting pose; its offset comes from
 * running every combination of sampled joint angles through forward kinematics and keeping the
 * lowest projection. Chain 0 has its own joint ranges and gets neither tilt nor margin. The URDF
 * entry point parses and checks the hand, then uses the same path as callers that already have a
 * joint map.
 */
#include "kivo_sdk/algorithms/reachability.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kivo_sdk::algorithms {

namespace {

struct Range {
  float lower;
  float upper;
};

// Degrees, in the order of each chain's movable joints.
constexpr Range kThumbRanges[] = {{-45, 45}, {-35, 50}, {-65, 60}, {-15, 100}, {-15, 95}};
// reach_samples indexes these tables by movable joint, so each needs at least as many rows as its
// chains have movable joints.
constexpr Range kFingerRanges[] = {{-10, 89.5f}, {-30, 45}, {0.5f, 89.5f}, {0.5f, 89.5f}};
constexpr float kRadPerDegree = 0.017453292f;
constexpr float kMaxTilt = 0.20943952f;  // 12 degrees
constexpr float kFingerMargin = 0.02f;

float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// v / |v|, or false when |v| is not above 1e-6.
bool normalize(Vec3f& v) {
  const float len = std::sqrt(dot(v, v));
  // Written as a negation so that a NaN length is refused too; v is left unchanged then.
  if (!(len > 1e-6f)) return false;
  for (float& c : v) c /= len;
  return true;
}

// A wrist-frame point in the transmitter frame.
struct ToTransmitter {
  // Pose of the transmitter in the wrist frame. The call applies its inverse, so the translation
  // comes off before the rotation is undone.
  Pose tx;
  Vec3f operator()(const Vec3f& p) const {
    return rotate(conjugate(tx.q), Vec3f{p[0] - tx.t[0], p[1] - tx.t[1], p[2] - tx.t[2]});
  }
};

// Starts from the reach direction without its y part and, except for chain 0, tilts it towards the
// same direction with y negated, by at most 12 degrees. A delta of (1, 1, 0) asks for 45 degrees
// and gets 12: about (0.978, -0.208, 0).
kivo::Result<Vec3f, std::string> plane_normal(std::size_t k, std::string_view chain, const Vec3f& delta) {
  Vec3f r{delta[0], 0, delta[2]};
  if (!normalize(r)) return kivo::err(fmt::format("finger chain '{}' has no TX XZ reach direction", chain));
  if (k == 0) return r;
  if (!normalize(r)) return kivo::err(std::string("cannot normalize zero-length plane normal"));
  Vec3f t{delta[0], -delta[1], delta[2]};
  if (!normalize(t)) return kivo::err(std::string("cannot normalize zero-length plane tilt target"));
  // Rounding can push the dot product of unit vectors just past 1, where acos returns NaN.
  const float theta = std::acos(std::clamp(dot(r, t), -1.0f, 1.0f));
  if (theta <= 1e-6f) return r;
  const float rt = dot(r, t);
  // The part of t at right angles to r; once it has unit length, the cos and sin mix turns r by
  // exactly phi.
  Vec3f u{t[0] - rt * r[0], t[1] - rt * r[1], t[2] - rt * r[2]};
  if (!normalize(u)) return r;
  const float phi = std::min(theta, kMaxTilt);
  Vec3f n{r[0] * std::cos(phi) + u[0] * std::sin(phi), r[1] * std::cos(phi) + u[1] * std::sin(phi),
          r[2] * std::cos(phi) + u[2] * std::sin(phi)};
  if (!normalize(n)) return r;
  return n;
}

}  // namespace

std::vector<std::vector<float>> reach_samples(std::size_t chain, Handedness side) {
  const FingerChain& spec = finger_chains().at(chain);
  const Range* ranges = chain == 0 ? kThumbRanges : kFingerRanges;
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < spec.movable.size(); ++i) {
    float lower = ranges[i].lower * kRadPerDegree;
    float upper = ranges[i].upper * kRadPerDegree;
    if (side == Handedness::Left && spec.mirrored_left[i]) {
      // Negating a range swaps its ends: -10 to 89.5 degrees becomes -89.5 to 10.
      const float l = lower;
      lower = -upper;
      upper = -l;
    }
    const float span = upper - lower;
    std::vector<float> s{lower, lower + 0.25f * span, (lower + upper) * 0.5f, lower + 0.75f * span, upper};
    const bool has_zero = std::any_of(s.begin(), s.end(), [](float a) { return std::fabs(a) <= 1e-6f; });
    // Keeps the neutral angle among the samples. The range -10 to 89.5 has no zero in its five
    // steps and gets a sixth, while -45 to 45 already has it in the middle.
    if (lower <= 0 && 0 <= upper && !has_zero) s.push_back(0.0f);
    out.push_back(std::move(s));
  }
  return out;
}

kivo::Result<ReachPlanes, std::string> reachability_planes(const JointMap& joints, Handedness side) {
  const kivo_formats::urdf::Joint* tx_joint = KIVO_TRY(required_joint(joints, "emf_tx_base_fixed"));
  const ToTransmitter to_tx{KIVO_TRY(joint_transform(*tx_joint, 0.0f))};
  std::vector<ReachPlane> planes;
  const auto& chains = finger_chains();
  for (std::size_t k = 0; k < chains.size(); ++k) {
    const FingerChain& chain = chains[k];
    const std::vector<float> rest(chain.movable.size(), 0.0f);
    const Pose c0 = KIVO_TRY(chain_forward_kinematics(joints, chain, rest));
    const kivo_formats::urdf::Joint* meta = KIVO_TRY(required_joint(joints, chain.metacarpal));
    const Pose m = KIVO_TRY(joint_transform(*meta, 0.0f));
    const Vec3f c0_tx = to_tx(c0.t), m_tx = to_tx(m.t);
    const Vec3f delta{c0_tx[0] - m_tx[0], c0_tx[1] - m_tx[1], c0_tx[2] - m_tx[2]};
    const Vec3f n = KIVO_TRY(plane_normal(k, chain.metacarpal, delta));

    const auto samples = reach_samples(k, side);
    // One digit per joint, counted up like an odometer; the loop ends when the first digit rolls
    // over. Four joints with 6, 6, 5 and 5 samples make 900 poses.
    std::vector<std::size_t> at(samples.size(), 0);
    std::vector<float> angles(samples.size());
    float smallest = std::numeric_limits<float>::infinity();
    for (;;) {
      for (std::size_t i = 0; i < samples.size(); ++i) angles[i] = samples[i][at[i]];
      const Pose coil = KIVO_TRY(chain_forward_kinematics(joints, chain, angles));
      const float s = dot(n, to_tx(coil.t));
      // NaN projections are skipped. If no pose gives a usable value, smallest stays infinite and
      // is reported below.
      if (!std::isnan(s)) smallest = std::min(smallest, s);
      // The last joint varies fastest.
      std::size_t i = samples.size();
      while (i > 0 && ++at[i - 1] == samples[i - 1].size()) at[--i] = 0;
      if (i == 0) break;
    }
    if (!std::isfinite(smallest)) {
      return kivo::err(
          fmt::format("finger chain '{}' produced no finite sampled reachability points", chain.metacarpal));
    }
    const float margin = k == 0 ? 0.0f : kFingerMargin;
    // For a sampled point p, dot(n, p) plus this offset is at least the margin. A smallest
    // projection of 0.05 with margin 0.02 gives -0.03.
    planes.push_back({n, margin - smallest});
  }
  if (planes.size() != 5) return kivo::err(std::string("internal reachability finger count mismatch"));
  return ReachPlanes{planes[0], planes[1], planes[2], planes[3], planes[4]};
}

kivo::Result<ReachPlanes, std::string> reachability_planes_from_urdf(std::string_view urdf, Handedness side) {
  auto robot = kivo_formats::urdf::parse_urdf(urdf);
  if (!robot.ok()) return kivo::err(fmt::format("failed to parse hand URDF: {}", robot.error().text()));
  const JointMap joints = KIVO_TRY(joint_map(robot.value()));
  KIVO_TRY(check_hand_tree(joints));
  return reachability_planes(joints, side);
}

}  // namespace kivo_sdk::algorithms
