// The EMF-IMU fusion of one finger: whether the finger's EMF is trusted
// (confidence gate), the ramp of the filter's EMF corrections while its IMU
// is silent, and the output that follows EMF while trusted, continues from
// the last output with the online joint filter's change while not, and
// blends back over the ramp when EMF returns. One FingerFusion per finger,
// stepped once per EMF frame with the finger's filter locked by the caller.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <optional>

#include "kivo_sdk/algorithms/fusion_kinematics.hpp"
#include "kivo_sdk/algorithms/online_kf.hpp"

namespace kivo_sdk::algorithms::finger_fusion {

// Arguments of OnlineJointKf::seed_ramp when EMF returns: 0.5° and 30°.
inline constexpr double kRampThreshold = 0.008726646259971648;
inline constexpr double kRampTarget = 0.5235987755982988;
// Thumb base angles (roll, pitch, yaw) of each side.
inline constexpr std::array<double, 3> kRightThumbBase{-0.507467, -0.30885, 1.400531};
inline constexpr std::array<double, 3> kLeftThumbBase{0.507467, -0.30885, -1.400531};
// Frame spacing used when the time since the previous frame is not in (0, 0.1) s.
inline constexpr double kDefaultFrameDt = 1.0 / 120.0;
inline constexpr double kMaxFrameDt = 0.1;

// Per-finger fusion state (`state` of FusedFingerJointAngles).
enum class FusedState : std::uint8_t { EmfTrusted = 0, FilterCorrected = 1, FilterUncorrected = 2 };

// Whether a finger's EMF can be trusted, from its confidence over time.
class ConfidenceGate {
 public:
  static constexpr double kMinConfidence = 0.85;
  static constexpr double kDropRate = 0.15;  // per second
  static constexpr double kHoldTime = 0.4;   // s
  static constexpr double kMaxRate = 0.3;    // per second
  static constexpr double kAlpha = 0.99;     // smoothing of the rate

  // One frame of confidence `c`, `dt` seconds after the previous one; the
  // trusted flag after it.
  bool update(double c, double dt) noexcept;

  bool trusted() const noexcept { return trusted_; }
  double smoothed_rate() const noexcept { return rate_; }
  double held_time() const noexcept { return held_; }

 private:
  double last_ = 0;
  double rate_ = 0;
  double held_ = 0;
  bool has_last_ = false;
  bool trusted_ = false;
};

// Advances the filter's ramp from frame time while its IMU has not stepped
// for kStallTime (the IMU steps advance it otherwise).
class RampTimer {
 public:
  static constexpr double kStallTime = 0.2;  // s
  static constexpr double kRampTime = 1.0;   // s

  void update(OnlineJointKf& filter, bool trusted, double dt) noexcept;
  double accumulated() const noexcept { return accumulated_; }

 private:
  bool valid_ = false;
  std::uint64_t steps_ = 0;
  double accumulated_ = 0;
};

// Sets the filter's mirror flag and joint signs for (MCP, abduction, PIP,
// DIP): right (1, -1, 1, 1) mirrored, left (-1, -1, -1, -1).
void configure_filter(OnlineJointKf& filter, bool right) noexcept;

// What one frame gives the finger.
struct FingerFrame {
  double confidence = 0;
  Eigen::Vector4d orientation_xyzw = Eigen::Vector4d(0, 0, 0, 1);  // the EMF receiver's
  std::array<Vec3, 4> joints{};                                    // the solver's skeleton joints, base to tip
  Angles solver{};                                                 // the solver's angles
};

struct FingerResult {
  Angles angles{};
  FusedState state = FusedState::FilterUncorrected;
  std::optional<FingerFk> fk;  // with a known geometry
};

class FingerFusion {
 public:
  FingerFusion(bool thumb, bool mirror) noexcept : thumb_(thumb), mirror_(mirror) {}

  // One frame, `dt` seconds after the previous; `filter` is the finger's,
  // locked by the caller; `thumb_base` the side's thumb base angles.
  FingerResult step(OnlineJointKf& filter, const FingerFrame& frame, double dt,
                    const std::array<double, 3>& thumb_base);
  // Forgets the finger's state, gate and ramp timer.
  void reset(bool mirror) noexcept { *this = FingerFusion(thumb_, mirror); }

  const ConfidenceGate& gate() const noexcept { return gate_; }
  bool in_filter_mode() const noexcept { return in_filter_mode_; }
  bool offsets_active() const noexcept { return offsets_active_; }
  bool geometry_valid() const noexcept { return geometry_valid_; }

 private:
  Angles blend_back(const Angles& a, double progress);
  Angles follow_filter(const Angles& a, const Angles& f);
  void leave_filter_mode() noexcept;

  bool thumb_;
  bool mirror_;
  ConfidenceGate gate_;
  RampTimer timer_;
  FingerGeometry geometry_;
  bool geometry_valid_ = false;
  Angles last_{};
  bool has_output_ = false;
  Angles offsets_{};
  bool offsets_active_ = false;
  Angles anchor_{};
  Angles anchor_filter_{};
  bool in_filter_mode_ = false;
  Vec3 anchor_tip_ = Vec3::Zero();
  Vec3 anchor_filter_tip_ = Vec3::Zero();
};

}  // namespace kivo_sdk::algorithms::finger_fusion
