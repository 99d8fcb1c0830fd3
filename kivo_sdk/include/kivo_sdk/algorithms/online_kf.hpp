// The online joint filter of one glove finger: an unscented Kalman filter over
// abduction, MCP and PIP flexion (angles, rates, accelerations) driven by the
// finger IMU and, through the palm IMU, by the finger's attitude relative to
// the hand. Each IMU carries an attitude filter of its own. Quaternions are
// (w, x, y, z) here, products Hamilton products, angles radians. Log target
// "kivo_sdk::algorithms::online_kf".
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::algorithms {

inline constexpr std::string_view kOnlineKfTarget = log_target::kOnlineKfTarget;

namespace kf {
using Vec3 = Eigen::Vector3d;
using Vec4 = Eigen::Vector4d;  // quaternion w, x, y, z
using Mat3 = Eigen::Matrix3d;
using Vec8 = Eigen::Matrix<double, 8, 1>;
using Vec9 = Eigen::Matrix<double, 9, 1>;
using Mat8 = Eigen::Matrix<double, 8, 8>;
using Mat9 = Eigen::Matrix<double, 9, 9>;
using Mat34 = Eigen::Matrix<double, 3, 4>;
}  // namespace kf

inline constexpr double kKfGravity = 9.80665;

// Rotation matrix of q normalised by its norm plus 1e-12.
kf::Mat3 quat_to_rotation(const kf::Vec4& q) noexcept;
// Unit axis and angle of R; none for angles below 1e-6 or a degenerate axis.
std::optional<std::pair<kf::Vec3, double>> rotation_to_axis_angle(const kf::Mat3& r) noexcept;
// Rz(abduction) Rx(90°) Rz(total flexion): the distal segment's frame.
kf::Mat3 distal_rotation(double abduction, double flexion) noexcept;
// Jacobian of the planar fingertip (segments 0.049, 0.025, 0.019 m) by
// (abduction, MCP, PIP, DIP).
kf::Mat34 fingertip_jacobian(double a, double m, double p, double d) noexcept;
// The rotation by the vector's length about its direction.
kf::Mat3 rotation_exp(const kf::Vec3& v) noexcept;
// The rotation matrix nearest to m (iterated to machine precision).
kf::Mat3 nearest_rotation(const kf::Mat3& m) noexcept;
// Into [-pi, pi).
double wrap_angle(double a) noexcept;

// (MCP, abduction, PIP) of a finger whose tip is at `p` in the finger's base
// frame (segments hang along -z), PIP the flexion that gives the distance,
// the distance clamped into what the finger reaches.
kf::Vec3 finger_ik_planar(const kf::Vec3& p, double l0, double l1, double l2) noexcept;
// Base-to-tip distance of the finger at PIP angle theta (DIP 1.5 theta coupled).
double finger_reach(double theta, double l0, double l1, double l2) noexcept;

// Attitude of one IMU: a Mahony-style filter that integrates the gyro and
// pulls the estimate toward the measured gravity with a bias integrator.
class AttitudeFilter {
 public:
  static constexpr double kKp = 2.5;
  static constexpr double kKi = 0.08;
  static constexpr double kAccelTolerance = 0.15;  // relative to g
  static constexpr double kStillGyro = 0.05;       // rad/s
  static constexpr double kStillAccel = 0.15;      // m/s², from g
  static constexpr double kStillTime = 0.3;        // s

  explicit AttitudeFilter(bool still_gating = false, bool exact_integration = false) noexcept
      : still_gating_(still_gating), exact_integration_(exact_integration) {}

  // The shortest rotation taking the measured gravity direction onto +z;
  // nothing for |a| <= 1e-6.
  void init_from_gravity(const kf::Vec3& a) noexcept;
  void update(const kf::Vec3& w, const kf::Vec3& a, double dt) noexcept;

  const kf::Vec4& q() const noexcept { return q_; }
  const kf::Vec3& bias() const noexcept { return bias_; }
  kf::Mat3 rotation() const noexcept { return quat_to_rotation(q_); }

 private:
  kf::Vec4 q_{1, 0, 0, 0};
  kf::Vec3 bias_ = kf::Vec3::Zero();
  kf::Vec3 w_prev_ = kf::Vec3::Zero();
  bool has_prev_ = false;
  double still_timer_ = 0;
  bool still_gating_;
  bool exact_integration_;
};

struct OnlineJointKfConfig {
  double q = 60.0;
  double sigma_angle = 0.002;
  double sigma_rate = 0.01;
  double sigma_accel = 1000.0;
  double abduction_limit_deg = 95.0;
  double mcp_min_deg = -70.0, mcp_max_deg = 100.0;
  double pip_min_deg = -10.0, pip_max_deg = 115.0;
  double split = 0.982793723247329;  // atan 1.5
  double split_tau = 1.0;            // s
  double split_rate_scale = 0.5;     // rad/s
  double split_min_deg = -20.0, split_max_deg = 80.0;
  double rate_limit = 0;
  double variance_cap = 0;
  double accel_noise_gain = 0;
  bool limits_on = true;
  bool coupling_on = true;
  bool attitude_still_gating = false;
  bool attitude_exact_integration = false;
  bool still_calibration = false;
};

// The mounting constants of a finger and the palm; identity when unknown.
struct KfExtrinsics {
  kf::Mat3 r_dh = kf::Mat3::Identity();
  kf::Mat3 b_palm = kf::Mat3::Identity();
  kf::Mat3 b_palm_emf = kf::Mat3::Identity();
  bool has_b_palm_emf = false;
  kf::Mat3 b_palm_planted = kf::Mat3::Identity();
  kf::Mat3 r_rx_imu = kf::Mat3::Identity();
  bool closure_complete = false;  // b_palm_planted and r_rx_imu both known
};

class OnlineJointKf {
 public:
  static constexpr double kDefaultDt = 0.002;
  static constexpr double kGateThreshold = 1000.0;
  // Acceleration noise (standard deviation) of a step whose acceleration the gate rejects.
  static constexpr double kRejectedAccelSigma = 1e6;

  explicit OnlineJointKf(const OnlineJointKfConfig& config = {}, double dt = kDefaultDt,
                         const KfExtrinsics& extrinsics = {});

  // One step from a finger IMU sample; ignored unless all six are finite.
  void step_imu(const kf::Vec3& accel, const kf::Vec3& gyro);
  // Updates the palm attitude; ignored unless all six are finite.
  void feed_palm(const kf::Vec3& accel, const kf::Vec3& gyro);
  // The finger's rotation relative to the hand frame.
  kf::Mat3 relative_rotation() const noexcept;

  // EMF side, in the caller's signs: (MCP, abduction, PIP, DIP) and 0.
  std::array<double, 5> joint_angles() const noexcept;
  void update_emf_angles(double mcp, double abduction, double pip, double dip);
  void update_emf_fingertip(const kf::Vec3& position);
  void correct_with_emf(double abduction, double mcp, double pip, double total);
  void seed_ramp(double threshold, double target);
  void advance_ramp(double dt, double ramp_time) noexcept;
  // Receiver orientation (x, y, z, w) and its confidence.
  void update_palm_closure(const kf::Vec4& q_xyzw, double confidence);
  // Refused (nothing stored) when a length is not above 1e-4.
  void set_finger_geometry(double roll, double pitch, double yaw, double l0, double l1, double l2,
                           const kf::Vec3& base);
  std::optional<kf::Vec3> fingertip_position() const noexcept;
  // (abduction, MCP, PIP) in the filter's convention.
  std::optional<kf::Vec3> fingertip_to_angles(const kf::Vec3& position) const noexcept;
  // A fresh estimate; the calibration (extrinsics, geometry, signs, ramp
  // threshold and target) is kept.
  void reset();

  // Joint limits and the MCP/PIP split coupling, as after each step.
  void apply_limits() noexcept;
  void apply_coupling() noexcept;

  const OnlineJointKfConfig& config() const noexcept { return config_; }
  double dt() const noexcept { return dt_; }
  const kf::Vec9& x() const noexcept { return x_; }
  const kf::Mat9& p() const noexcept { return p_; }
  kf::Vec9& x_mut() noexcept { return x_; }
  kf::Mat9& p_mut() noexcept { return p_; }
  const AttitudeFilter& finger_attitude() const noexcept { return finger_att_; }
  const AttitudeFilter& palm_attitude() const noexcept { return palm_att_; }
  bool palm_initialised() const noexcept { return palm_init_; }
  // The last measurement vector and whether the last step corrected.
  const kf::Vec8& last_measurement() const noexcept { return z_; }
  bool last_corrected() const noexcept { return corrected_; }

  // Fixed by creation.
  KfExtrinsics extrinsics;
  kf::Mat3 r_mount = kf::Mat3::Identity();

  // Seam alignment of the finger to the palm.
  kf::Mat3 r_align = kf::Mat3::Identity();
  bool seam_init = false;
  std::uint64_t seam_steps = 0;
  double seam_yaw = 0;
  int seam_yaw_count = 0;
  bool seam_yaw_valid = false;
  kf::Mat3 closure = kf::Mat3::Identity();
  bool closure_set = false;

  kf::Vec3 palm_gyro = kf::Vec3::Zero();
  kf::Vec3 palm_accel = kf::Vec3::Zero();
  double finger_gyro_norm = 0;
  double relative_speed = 0;

  double split;
  double learned_split = 0;
  bool learned_split_valid = false;

  double gate_distance = 0;
  bool gate_rejected = false;

  // Ramp of the EMF corrections.
  bool ramp_active = false;
  bool ramp_just_seeded = false;
  double ramp_progress = 0;
  double ramp_threshold = 0.5 * 3.14159265358979323846 / 180.0;
  double ramp_target = 30.0 * 3.14159265358979323846 / 180.0;
  double ramp_accumulated = 0;
  kf::Mat3 ramp_reference = kf::Mat3::Identity();
  double ramp_abd_offset = 0;
  double ramp_flex_offset = 0;

  // Seam yaw estimation from EMF corrections.
  std::uint64_t emf_calls = 0;
  kf::Mat3 snap_c = kf::Mat3::Identity();
  kf::Mat3 snap_palm = kf::Mat3::Identity();
  bool snap_present = false;
  std::uint64_t closure_updates = 0;

  // Finger geometry and joint signs of the EMF corrections.
  kf::Mat3 base_rotation = kf::Mat3::Identity();
  kf::Vec3 segment_lengths = kf::Vec3::Zero();
  kf::Vec3 base_offset = kf::Vec3::Zero();
  bool geometry_set = false;
  bool mirror = false;
  double signs[4] = {-1, -1, -1, -1};

  bool emf_updated = false;
  bool emf_trusted = false;
  std::uint64_t imu_steps = 0;

 private:
  void seam_step(const kf::Vec3& a_f, const kf::Vec3& w_f, kf::Vec3& w_rel, bool& have) noexcept;
  void predict() noexcept;
  void correct(const kf::Vec8& z) noexcept;
  kf::Vec8 measure(const kf::Vec9& s) const noexcept;
  void track_ramp() noexcept;

  OnlineJointKfConfig config_;
  double dt_;
  kf::Vec9 x_ = kf::Vec9::Zero();
  kf::Mat9 p_;
  kf::Mat9 f_;
  kf::Mat9 q_;
  kf::Mat8 r_;
  AttitudeFilter finger_att_;
  AttitudeFilter palm_att_;
  bool finger_init_ = false;
  bool palm_init_ = false;
  kf::Vec8 z_ = kf::Vec8::Zero();
  bool corrected_ = false;
};

}  // namespace kivo_sdk::algorithms
