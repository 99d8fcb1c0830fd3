/*
 * Splits a gyro recording into rests and motion phases. The sample interval and a first bias
 * estimate come first; classify then derives rates, speeds and rest flags, and runs again once the
 * rests have refined the bias. Long rests are cut at their midpoints, and each span between cuts
 * that sweeps far enough becomes a phase. summarize_imu_recording reduces the same segmentation to
 * totals.
 */
#include "kivo_sdk/algorithms/kf_calib/motion_phases.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kivo_sdk::algorithms::kf_calib {

namespace {

constexpr double kBiasWindow = 2.0;     // s from the first sample
constexpr double kBiasStillGyro = 0.5;  // rad/s
constexpr double kSmoothing = 0.25;     // s
constexpr double kLateStart = 0.5;      // s

// Smoothing window in samples; one sample when dt is no usable interval
// (repeated or disordered timestamps), bounded where it could not be counted.
std::size_t smoothing_window(double dt) {
  constexpr double kMaxWindow = 1u << 30;
  if (!(dt > 0) || !std::isfinite(dt)) return 1;
  // A dt of 0.004 s gives 62.5, so 62 samples; a dt above 0.25 s gives less than one and falls
  // back to a single sample.
  const double w = std::floor(kSmoothing / dt);
  if (!(w >= 1)) return 1;
  return static_cast<std::size_t>(std::min(w, kMaxWindow));
}

// Everything written here depends on seg.bias, so it must run again after each bias change. Rest
// flags use the smoothed speed, so a brief spike need not break a rest, while seg.speed stays
// unsmoothed.
void classify(std::span<const ImuSample> imu, MotionSegmentation& seg, std::size_t window) {
  const std::size_t n = imu.size();
  seg.gyro.resize(n);
  seg.speed.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    seg.gyro[i] = imu[i].gyro - seg.bias;
    seg.speed[i] = seg.gyro[i].norm();
  }
  const std::vector<double> smooth = moving_average(seg.speed, window);
  seg.rest.resize(n);
  for (std::size_t i = 0; i < n; ++i) seg.rest[i] = smooth[i] < kRestSpeed ? 1 : 0;
}

Vec3 still_bias(std::span<const ImuSample> imu) {
  const double t0 = imu.front().t;
  Vec3 sum = Vec3::Zero();
  std::size_t count = 0;
  for (const ImuSample& s : imu) {
    if (s.t - t0 < kBiasWindow && s.gyro.norm() < kBiasStillGyro) {
      sum += s.gyro;
      ++count;
    }
  }
  if (count > 20) return sum / static_cast<double>(count);
  // The quietest fifth of the recording; the quietest sample when none lies
  // strictly below that level.
  std::vector<double> norms;
  norms.reserve(imu.size());
  for (const ImuSample& s : imu) norms.push_back(s.gyro.norm());
  const double level = percentile(norms, 20.0);
  sum.setZero();
  count = 0;
  for (std::size_t i = 0; i < imu.size(); ++i) {
    if (norms[i] < level) {
      sum += imu[i].gyro;
      ++count;
    }
  }
  // If the lowest norms are tied, the percentile can equal the minimum and the strict test above
  // selects nothing.
  if (count == 0) {
    for (std::size_t i = 0; i < imu.size(); ++i) {
      if (norms[i] <= level) {
        sum += imu[i].gyro;
        ++count;
      }
    }
  }
  return count ? Vec3(sum / static_cast<double>(count)) : Vec3::Zero();
}

}  // namespace

MotionSegmentation segment_motion_phases(std::span<const ImuSample> imu) {
  MotionSegmentation seg;
  const std::size_t n = imu.size();
  if (n == 0) {
    seg.dt = std::numeric_limits<double>::quiet_NaN();
    return seg;
  }
  std::vector<double> steps;
  steps.reserve(n);
  for (std::size_t i = 1; i < n; ++i) steps.push_back(imu[i].t - imu[i - 1].t);
  // The median keeps a few dropped samples or long gaps from stretching the interval used in all
  // later time and angle sums.
  seg.dt = median(steps);
  const std::size_t window = smoothing_window(seg.dt);

  seg.bias = still_bias(imu);
  classify(imu, seg, window);
  const auto at_rest = static_cast<std::size_t>(std::count(seg.rest.begin(), seg.rest.end(), 1));
  if (at_rest > 50) {
    Vec3 residual = Vec3::Zero();
    for (std::size_t i = 0; i < n; ++i)
      if (seg.rest[i]) residual += seg.gyro[i];
    // The rates already have the old bias removed, so what remains at rest is the bias error and
    // is added to it.
    seg.bias += residual / static_cast<double>(at_rest);
    classify(imu, seg, window);
  }

  for (std::size_t i = 0; i < n;) {
    if (!seg.rest[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && seg.rest[end]) ++end;
    if (static_cast<double>(end - i) * seg.dt >= kMinRestSeconds) seg.rests.push_back({i, end});
    i = end;
  }
  if (seg.rests.empty()) {
    // A non-empty recording thus always has a first rest, which identify_finger_mount reads
    // without checking.
    seg.rests.push_back({0, 1});
  } else if (static_cast<double>(seg.rests.front().start) * seg.dt > kLateStart) {
    // The stretch before a late first rest becomes a segment of its own, starting at sample 0.
    seg.rests.insert(seg.rests.begin(), RestSegment{0, seg.rests.front().start});
  }

  std::vector<std::size_t> cuts{0};
  // Rests [0, 200) and [600, 800) in 1500 samples give cuts at 0, 100, 700 and 1500, so the
  // candidate phases are [0, 100), [100, 700) and [700, 1500).
  for (const RestSegment& r : seg.rests) cuts.push_back((r.start + r.end) / 2);
  cuts.push_back(n);
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
    bool fast = false;
    double sweep = 0;
    for (std::size_t i = cuts[c]; i < cuts[c + 1]; ++i) {
      if (seg.speed[i] > kMotionSpeed) {
        fast = true;
        // Adds up path length rather than net angle, so moving there and back counts twice.
        sweep += seg.speed[i] * seg.dt;
      }
    }
    sweep *= kRadToDeg;
    if (fast && sweep >= kMinPhaseSweepDeg) seg.phases.push_back({cuts[c], cuts[c + 1], sweep});
  }
  return seg;
}

ImuRecordingSummary summarize_imu_recording(std::span<const ImuSample> imu) {
  ImuRecordingSummary out;
  if (imu.size() < 2) return out;
  const MotionSegmentation seg = segment_motion_phases(imu);
  out.phases = seg.phases;
  double total = 0;
  for (const double s : seg.speed)
    if (s > kMotionSpeed) total += s * seg.dt;
  total *= kRadToDeg;
  // The comparison also turns a NaN total into zero.
  out.total_sweep_deg = total > 0 ? total : 0.0;
  std::size_t trailing = 0;
  for (auto it = seg.rest.rbegin(); it != seg.rest.rend() && *it; ++it) ++trailing;
  const double trailing_s = static_cast<double>(trailing) * seg.dt;
  out.trailing_rest_s = trailing_s > 0 ? trailing_s : 0.0;
  out.last_t = imu.back().t;
  return out;
}

}  // namespace kivo_sdk::algorithms::kf_calib
