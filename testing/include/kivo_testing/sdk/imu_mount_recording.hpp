// Generated recordings of the IMU-mount calibration protocol at 200 Hz with
// an EMF stream at 100 Hz, from known mounts:
// - a finger: rests, flexion sweeps and sideways sweeps (raised-cosine
//   bumps) driving SyntheticFingerImu; the finger's receiver turns with the
//   IMU, R_rx taking IMU vectors into the receiver frame, seen from a
//   transmitter fixed on the still hand;
// - the palm: free motion of the whole hand while the fingertip receivers
//   stay planted, the transmitter riding on the palm (palm IMU to EMF frame
//   b_palm).
// Every stream carries a gyro bias and white gyro noise.
#pragma once

#include <Eigen/Geometry>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "kivo_sdk/algorithms/kf_calib/samples.hpp"
#include "kivo_testing/sdk/synthetic_finger_imu.hpp"

namespace kivo_sdk::testing {

namespace imu_mount {

using algorithms::kf_calib::EmfPoseSample;
using algorithms::kf_calib::ImuSample;
using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;

inline constexpr double kImuDt = 0.005;
inline constexpr double kEmfDt = 0.01;
inline constexpr double kDeg = std::numbers::pi / 180.0;

// Rotation about a unit axis drawn from `rng` by an angle in [0, pi).
inline Mat3 random_rotation(std::mt19937& rng) {
  std::normal_distribution<double> n01;
  std::uniform_real_distribution<double> angle(0.0, std::numbers::pi);
  const Vec3 axis = Vec3(n01(rng), n01(rng), n01(rng)).normalized();
  return Eigen::AngleAxisd(angle(rng), axis).toRotationMatrix();
}

inline Eigen::Vector4d quaternion_xyzw(const Mat3& r) {
  const Eigen::Quaterniond q(r);
  return {q.x(), q.y(), q.z(), q.w()};
}

// One raised-cosine excursion of the joints, out and back in `period` seconds.
struct Bump {
  double start = 0, period = 1;
  double flex = 0, abduction = 0;  // peak angles, rad
};

// The finger's joint trajectory, built step by step.
class FingerProtocol {
 public:
  FingerProtocol& rest(double seconds) {
    t_ += seconds;
    return *this;
  }
  // `count` flexion bumps of `amplitude` rad.
  FingerProtocol& flex(int count, double amplitude, double period) {
    for (int i = 0; i < count; ++i, t_ += period) bumps_.push_back({t_, period, amplitude, 0});
    return *this;
  }
  // `count` sideways bumps (first toward the thumb: negative abduction), with
  // `bend` rad of flexion rising and falling with each.
  FingerProtocol& abduct(int count, double amplitude, double period, double bend = 0) {
    for (int i = 0; i < count; ++i, t_ += period) bumps_.push_back({t_, period, bend, -amplitude});
    return *this;
  }
  // Flexion at a steady rate for `seconds` (slow enough to count as no sweep).
  FingerProtocol& drift(double seconds, double rate) {
    drifts_.push_back({t_, seconds, rate});
    t_ += seconds;
    return *this;
  }

  JointAngles at(double t) const {
    JointAngles j;
    for (const Bump& b : bumps_) {
      if (t < b.start || t > b.start + b.period) continue;
      const double s = 0.5 * (1 - std::cos(2 * std::numbers::pi * (t - b.start) / b.period));
      j.mcp += b.flex * s;
      j.abduction += b.abduction * s;
    }
    for (const Drift& d : drifts_) j.mcp += d.rate * std::clamp(t - d.start, 0.0, d.seconds);
    return j;
  }
  double duration() const { return t_; }

  // Rest 2.5 s, three flexion sweeps of 60°, rest 2.5 s, four sideways sweeps
  // of 25°, rest 2.5 s.
  static FingerProtocol standard() {
    FingerProtocol p;
    p.rest(2.5).flex(3, 60 * kDeg, 1.5).rest(2.5).abduct(4, 25 * kDeg, 0.9).rest(2.5);
    return p;
  }

 private:
  struct Drift {
    double start, seconds, rate;
  };
  std::vector<Bump> bumps_;
  std::vector<Drift> drifts_;
  double t_ = 0;
};

struct Recording {
  std::vector<ImuSample> imu;
  std::vector<std::vector<EmfPoseSample>> emf;  // five receivers, frame by frame
};

struct FingerSetup {
  Mat3 r_dh = Mat3::Identity();
  Mat3 r_rx = Mat3::Identity();
  Mat3 palm = Eigen::AngleAxisd(std::numbers::pi, Vec3::UnitX()).toRotationMatrix();  // palm facing down
  std::size_t finger = 1;
  Vec3 bias{0.02, -0.015, 0.01};
  double gyro_noise = 0.01;
  double emf_confidence = 0.95;
  unsigned seed = 72;
};

inline Recording record_finger(const FingerProtocol& protocol, const FingerSetup& setup) {
  SyntheticFingerImu gen;
  gen.joints = [&protocol](double t) { return protocol.at(t); };
  gen.r_dh = setup.r_dh;
  gen.palm = setup.palm;
  gen.finger_bias = setup.bias;
  gen.gyro_noise = setup.gyro_noise;
  gen.seed = setup.seed;
  const int steps = static_cast<int>(std::lround(protocol.duration() / kImuDt));
  Recording rec;
  const auto pairs = gen.generate(kImuDt, steps);
  for (int i = 0; i < steps; ++i) rec.imu.push_back({i * kImuDt, pairs[i].finger_gyro, pairs[i].finger_accel});
  // The transmitter sits on the still hand; each frame lands just before the
  // IMU sample it starts with.
  const Mat3 tx = setup.palm;
  rec.emf.resize(5);
  const int frames = static_cast<int>(std::floor(protocol.duration() / kEmfDt));
  for (int k = 0; k < frames; ++k) {
    const double t = k * kEmfDt;
    const Mat3 rx = tx.transpose() * gen.finger_attitude(t) * setup.r_rx.transpose();
    for (std::size_t f = 0; f < 5; ++f) {
      const Mat3 r = f == setup.finger ? rx : Mat3::Identity();
      rec.emf[f].push_back({quaternion_xyzw(r), t - 1e-6, setup.emf_confidence});
    }
  }
  return rec;
}

struct PalmSetup {
  Mat3 b_palm = Mat3::Identity();  // palm IMU to EMF frame
  Mat3 palm = Eigen::AngleAxisd(std::numbers::pi, Vec3::UnitX()).toRotationMatrix();
  bool single_axis = false;
  int slipping = -1;                 // a receiver (0..4) that turns on its own instead of staying planted
  double rest = 2.0, motion = 12.0;  // s
  Vec3 bias{-0.01, 0.02, 0.015};
  double gyro_noise = 0.01;
  unsigned seed = 73;
};

inline Recording record_palm(const PalmSetup& setup) {
  const double total = 2 * setup.rest + setup.motion;
  auto attitude = [&](double t) -> Mat3 {
    const double u = std::clamp(t - setup.rest, 0.0, setup.motion);
    const double env = std::sin(std::numbers::pi * u / setup.motion);  // eases in and out
    const double yaw = 0.6 * env * std::sin(2.1 * u);
    if (setup.single_axis) return setup.palm * Eigen::AngleAxisd(yaw, Vec3::UnitZ()).toRotationMatrix();
    const double pitch = 0.5 * env * std::sin(1.7 * u + 0.4), roll = 0.5 * env * std::sin(2.6 * u + 1.1);
    return setup.palm * (Eigen::AngleAxisd(yaw, Vec3::UnitZ()) * Eigen::AngleAxisd(pitch, Vec3::UnitY()) *
                         Eigen::AngleAxisd(roll, Vec3::UnitX()))
                            .toRotationMatrix();
  };
  std::mt19937 rng(setup.seed);
  std::normal_distribution<double> n01;
  auto noise = [&]() -> Vec3 { return setup.gyro_noise * Vec3(n01(rng), n01(rng), n01(rng)); };
  Recording rec;
  const Vec3 up(0, 0, algorithms::kKfGravity);
  const int steps = static_cast<int>(std::lround(total / kImuDt));
  for (int i = 0; i < steps; ++i) {
    const double t = i * kImuDt;
    const Mat3 r0 = attitude(t), r1 = attitude(t + kImuDt);
    const Eigen::AngleAxisd step(r0.transpose() * r1);
    rec.imu.push_back({t, Vec3(step.axis() * step.angle() / kImuDt + setup.bias + noise()), r0.transpose() * up});
  }
  // Planted fingertips: fixed receivers seen from the moving transmitter.
  std::mt19937 tips(setup.seed + 1);
  std::vector<Mat3> planted;
  for (int f = 0; f < 5; ++f) planted.push_back(random_rotation(tips));
  rec.emf.resize(5);
  const int frames = static_cast<int>(std::floor(total / kEmfDt));
  for (int k = 0; k < frames; ++k) {
    const double t = k * kEmfDt;
    const Mat3 tx = attitude(t) * setup.b_palm.transpose();
    for (int f = 0; f < 5; ++f) {
      Mat3 tip = planted[f];
      if (f == setup.slipping)
        tip = tip * Eigen::AngleAxisd(1.5 * std::clamp(t - setup.rest, 0.0, setup.motion), Vec3::UnitY());
      rec.emf[f].push_back({quaternion_xyzw(tx.transpose() * tip), t - 1e-6, 0.95});
    }
  }
  return rec;
}

// Angle of the rotation between two rotation matrices, in degrees.
inline double angle_between_deg(const Mat3& a, const Mat3& b) {
  return Eigen::AngleAxisd(a.transpose() * b).angle() / kDeg;
}

}  // namespace imu_mount

}  // namespace kivo_sdk::testing
