/*
 * Estimates the fixed rotation between an EMF-tracked frame and an IMU from how both turn.
 * Consecutive EMF orientations are differenced into an angular rate, the bias-corrected gyro is
 * averaged over the same interval, and accept_rates stores the two unit directions when the speeds
 * match. A robust Kabsch fit over these pairs then gives the rotation. identify_rx_mount works on
 * one stream, while identify_palm_mount merges several and needs them to agree first. Both need
 * time-ordered samples and a recording that begins at rest, since the gyro bias comes from its
 * opening seconds.
 */
#include "kivo_sdk/algorithms/kf_calib/emf_mount.hpp"

#include <fmt/format.h>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace kivo_sdk::algorithms::kf_calib {

namespace {

constexpr double kMinConfidence = 0.85;
constexpr double kMinFrameDt = 0.004, kMaxFrameDt = 0.05;  // s
constexpr double kMinRate = 0.8;                           // rad/s
constexpr double kMinSpread = 0.15;                        // sigma2 / sigma1
constexpr double kConsensusAngleDeg = 10.0;

IdentificationError empty_stream(const char* name) {
  return IdentificationError(IdentificationError::EmptyInputStream{name});
}

// Receiver orientation as a rotation matrix, the quaternion normalised by its
// norm (a zero quaternion gives NaN, which no rate test passes).
Mat3 emf_rotation(const EmfPoseSample& s) {
  const Eigen::Vector4d q = s.orientation / s.orientation.norm();
  return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix();
}

// Averages without testing for stillness, so rotation inside the window ends up in the bias. The
// span must not be empty, because front() is read first.
Vec3 mean_gyro_before(std::span<const ImuSample> imu, double window) {
  const double t0 = imu.front().t;
  Vec3 sum = Vec3::Zero();
  std::size_t count = 0;
  for (const ImuSample& s : imu) {
    if (s.t - t0 < window) {
      sum += s.gyro;
      ++count;
    }
  }
  return sum / static_cast<double>(std::max<std::size_t>(count, 1));
}

// Index of the first IMU sample at or after t.
std::size_t imu_index_at(std::span<const ImuSample> imu, double t) {
  return static_cast<std::size_t>(
      std::lower_bound(imu.begin(), imu.end(), t, [](const ImuSample& s, double x) { return s.t < x; }) - imu.begin());
}

// Mean bias-corrected gyro between two frame times; none with fewer than two samples.
bool imu_rate_between(std::span<const ImuSample> imu, const Vec3& bias, double t0, double t1, Vec3& rate) {
  // The samples used are the half-open range [i0, i1), so a sample exactly at t1 belongs to the
  // next interval. The binary search relies on ascending timestamps.
  const std::size_t i0 = imu_index_at(imu, t0), i1 = imu_index_at(imu, t1);
  // Written as an addition because i1 - i0 would wrap around if i1 were smaller. On this path rate
  // is left unset and must not be read.
  if (i1 < i0 + 2) return false;
  Vec3 sum = Vec3::Zero();
  for (std::size_t i = i0; i < i1; ++i) sum += imu[i].gyro - bias;
  rate = sum / static_cast<double>(i1 - i0);
  return true;
}

// The rate pair of one frame interval, when both sides move alike.
bool accept_rates(const Vec3& w_emf, const Vec3& w_imu, VectorPairs& pairs) {
  const double m_emf = w_emf.norm(), m_imu = w_imu.norm();
  // The negated comparisons also reject NaN, which a plain "less than" test would let through.
  if (!(m_emf >= kMinRate) || !(m_imu >= kMinRate)) return false;
  // The tolerance is 12% of the faster side but at least 0.15 rad/s, the floor applying below 1.25
  // rad/s. Rates of 2.0 and 1.8 differ by 0.2, within 0.24, and pass; 1.0 and 0.8 differ by 0.2,
  // above 0.15, and fail.
  if (!(std::abs(m_emf - m_imu) <= std::max(0.12 * std::max(m_emf, m_imu), 0.15))) return false;
  // Only directions enter the fit. The slower of the two speeds is the weight, so faster intervals
  // count for more.
  pairs.push(w_emf / m_emf, w_imu / m_imu, std::min(m_emf, m_imu));
  return true;
}

void residual_percentiles(const VectorPairs& pairs, std::span<const std::size_t> kept, const Mat3& r, double& p50,
                          double& p90) {
  std::vector<double> res;
  res.reserve(kept.size());
  for (const std::size_t i : kept) res.push_back(residual_angle(pairs, i, r) * kRadToDeg);
  p50 = percentile(res, 50.0);
  p90 = percentile(res, 90.0);
}

}  // namespace

kivo::Result<RxMountResult, IdentificationError> identify_rx_mount(std::span<const EmfPoseSample> emf,
                                                                   std::span<const ImuSample> imu) {
  using kivo::err;
  if (emf.size() < 2) return err(empty_stream("emf"));
  if (imu.empty()) return err(empty_stream("imu"));
  const Vec3 bias = mean_gyro_before(imu, 2.0);

  VectorPairs pairs;
  Mat3 r_next = emf_rotation(emf[0]);
  for (std::size_t i = 0; i + 1 < emf.size(); ++i) {
    // The carry-over happens before any continue, so a skipped interval still leaves r_next at
    // frame i + 1 for the next pass.
    const Mat3 r_i = r_next;
    r_next = emf_rotation(emf[i + 1]);
    if (!(emf[i].confidence >= kMinConfidence) || !(emf[i + 1].confidence >= kMinConfidence)) continue;
    const double dt = emf[i + 1].t - emf[i].t;
    if (!(dt > kMinFrameDt && dt < kMaxFrameDt)) continue;
    Vec3 w_imu;
    if (!imu_rate_between(imu, bias, emf[i].t, emf[i + 1].t, w_imu)) continue;
    // The transposed matrix on the left gives the turn in the receiver's own axes, comparable with
    // a gyro fixed to the receiver. A rejected pair is simply not stored, so the result is
    // ignored.
    accept_rates(rotation_log(r_i.transpose() * r_next) / dt, w_imu, pairs);
  }
  if (pairs.size() < kMinEmfPairs) {
    return err(IdentificationError(IdentificationError::TooFewValidPairs{
        pairs.size(), kMinEmfPairs, "direct R_rx_imu: not enough motion, low EMF confidence, or misaligned streams"}));
  }

  RxMountResult out;
  out.n_pairs = pairs.size();
  RobustKabschFit robust = robust_kabsch(pairs);
  const Vec3& s = robust.fit.singular_values;
  // Directions along a single axis leave the twist about that axis undetermined. Singular values
  // of 100 and 12 give 0.12, below 0.15, and trigger the refit.
  if (s[1] / s[0] < kMinSpread) {
    // The trimmed set lost an axis: one fit over every pair.
    robust.kept.resize(pairs.size());
    // kept is refilled with every index so that n_kept and the residual percentiles describe the
    // same pairs as the new fit.
    for (std::size_t i = 0; i < pairs.size(); ++i) robust.kept[i] = i;
    robust.fit = kabsch_rotation(cross_covariance(pairs));
    out.collapsed_fallback = true;
  }
  out.r_rx = robust.fit.rotation;
  out.n_kept = robust.kept.size();
  out.sig21 = robust.fit.singular_values[1] / robust.fit.singular_values[0];
  residual_percentiles(pairs, robust.kept, out.r_rx, out.res_p50_deg, out.res_p90_deg);
  return out;
}

kivo::Result<PalmMountResult, IdentificationError> identify_palm_mount(std::span<const std::vector<EmfPoseSample>> emf,
                                                                       std::span<const ImuSample> palm_imu) {
  using kivo::err;
  // Testing the first stream is enough here, because the loop below requires the others to have
  // the same length.
  if (emf.empty() || emf[0].size() < 2) return err(empty_stream("emf"));
  const std::size_t frames = emf[0].size();
  for (const auto& stream : emf) {
    if (stream.size() != frames) {
      return err(IdentificationError(IdentificationError::Message{
          "per-finger EMF streams differ in length (must come from the same emf_poses frame sequence)"}));
    }
  }
  if (palm_imu.empty()) return err(empty_stream("palm imu"));
  const Vec3 bias = mean_gyro_before(palm_imu, 1.5);
  const std::size_t fingers = emf.size();

  std::vector<std::vector<Mat3>> rot(fingers);
  for (std::size_t f = 0; f < fingers; ++f) {
    rot[f].reserve(frames);
    for (const EmfPoseSample& s : emf[f]) rot[f].push_back(emf_rotation(s));
  }

  PalmMountResult out;
  std::vector<std::size_t> used(fingers, 0);
  VectorPairs pairs;
  const double cos_consensus = std::cos(kConsensusAngleDeg / kRadToDeg);
  std::vector<std::size_t> moving;
  std::vector<Vec3> rate(fingers);
  std::vector<std::uint8_t> agrees(fingers);
  for (std::size_t k = 0; k + 1 < frames; ++k) {
    // Stream 0 supplies the frame times for every finger, so index k must mean the same frame in
    // all streams.
    const double t0 = emf[0][k].t, t1 = emf[0][k + 1].t, dt = t1 - t0;
    if (!(dt > kMinFrameDt && dt < kMaxFrameDt)) continue;
    Vec3 w_imu;
    if (!imu_rate_between(palm_imu, bias, t0, t1, w_imu)) continue;
    moving.clear();
    for (std::size_t f = 0; f < fingers; ++f) {
      if (!(emf[f][k].confidence >= kMinConfidence) || !(emf[f][k + 1].confidence >= kMinConfidence)) continue;
      // With the transpose on the right, the turn is expressed in the EMF reference frame. A
      // planted tip seen from that frame appears to turn opposite to the frame's own motion, hence
      // the minus sign.
      rate[f] = -rotation_log(rot[f][k + 1] * rot[f][k].transpose()) / dt;
      // Membership depends on confidence at both ends of the interval; speed is judged later.
      moving.push_back(f);
    }
    if (moving.size() < 2) continue;
    std::fill(agrees.begin(), agrees.end(), 0);
    for (std::size_t x = 0; x < moving.size(); ++x) {
      for (std::size_t y = 0; y < moving.size(); ++y) {
        if (x == y) continue;
        const Vec3 &a = rate[moving[x]], &b = rate[moving[y]];
        const double ma = a.norm(), mb = b.norm();
        if (!(ma >= 1e-9) || !(mb >= 1e-9)) continue;
        // Comparing against the cosine of 10 degrees, about 0.985, avoids an acos that rounding
        // could push out of its domain.
        const bool aligned = a.dot(b) / (ma * mb) >= cos_consensus;
        // One agreeing partner is enough. If A and B differ by 8 degrees, B and C by 8, and A and
        // C by 16, all three are still marked when their speeds match within 15%.
        if (aligned && std::abs(ma - mb) < 0.15 * std::max(ma, mb)) agrees[moving[x]] = 1;
      }
    }
    Vec3 w_emf = Vec3::Zero();
    std::size_t agreeing = 0;
    for (const std::size_t f : moving) {
      if (agrees[f]) {
        w_emf += rate[f];
        ++agreeing;
      }
    }
    if (agreeing < 2) {
      // Counts only frames that had at least two confident fingers but no agreeing pair.
      ++out.cons_rej;
      continue;
    }
    w_emf /= static_cast<double>(agreeing);
    if (!accept_rates(w_emf, w_imu, pairs)) continue;
    for (const std::size_t f : moving)
      if (agrees[f]) ++used[f];
  }
  if (pairs.size() < kMinEmfPairs) {
    return err(IdentificationError(IdentificationError::TooFewValidPairs{
        pairs.size(), kMinEmfPairs,
        fmt::format("not enough motion, fingertips not planted, or low EMF confidence (consensus rejected {})",
                    out.cons_rej)}));
  }

  const RobustKabschFit robust = robust_kabsch(pairs);
  const Vec3& s = robust.fit.singular_values;
  out.sig21 = s[1] / s[0];
  out.sig31 = s[2] / s[0];
  // There is no fallback to all pairs here: too little spread between rotation axes ends in an
  // error.
  if (out.sig21 < kMinSpread) return err(IdentificationError(IdentificationError::AxisSpread{out.sig21}));
  out.r_palm = robust.fit.rotation;
  out.n_pairs = pairs.size();
  out.n_kept = robust.kept.size();
  residual_percentiles(pairs, robust.kept, out.r_palm, out.res_p50_deg, out.res_p90_deg);
  std::vector<double> intervals;
  intervals.reserve(frames - 1);
  for (std::size_t k = 0; k + 1 < frames; ++k) intervals.push_back(emf[0][k + 1].t - emf[0][k].t);
  double weight = 0;
  for (const double w : pairs.w) weight += w;
  // The sum covers all accepted pairs, including those the robust fit trimmed. 200 pairs of weight
  // 1.5 rad/s at a median interval of 0.01 s give 3 rad, about 172 degrees.
  out.swept_deg = weight * median(intervals) * kRadToDeg;
  for (std::size_t f = 0; f < std::min<std::size_t>(fingers, out.used_per_finger.size()); ++f)
    out.used_per_finger[f] = used[f];
  return out;
}

}  // namespace kivo_sdk::algorithms::kf_calib
