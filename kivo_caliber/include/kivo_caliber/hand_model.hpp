// The parametric hand the calibration fits: transmitter pose, each finger's
// base joint, bone lengths and receiver coil pose; its 61-value parameter
// vector, parameter names, default search box and bound reports.
//
// Frames and units: the hand frame has its origin at the wrist, fingers along
// -Z, thumb on the +X side; millimetres and radians.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "kivo_core/result.hpp"

namespace kivo_caliber {

// Values of the model in the decision vector.
inline constexpr std::size_t NUM_PARAMS = 61;
// Values of one finger's block (the y of meta_pos is not a parameter).
inline constexpr std::size_t kFingerParams = 11;
// Index of the thumb's block; finger f's block starts at 6 + 11 * f.
inline constexpr std::size_t kFirstFingerParam = 6;
inline constexpr std::size_t kFingerCount = 5;

constexpr std::size_t finger_block_start(std::size_t finger) { return kFirstFingerParam + kFingerParams * finger; }

// "thumb", "index", "middle", "ring", "pinky" for fingers 0..4.
std::string_view finger_name(std::size_t finger);

struct Bones {
  double proximal = 0;
  double middle = 0;
  double distal = 0;
  bool operator==(const Bones&) const = default;
};

struct FingerParams {
  Eigen::Vector3d meta_pos = Eigen::Vector3d::Zero();    // base joint in the hand frame, mm
  Bones bones;                                           // mm
  Eigen::Vector3d emf_rx_pos = Eigen::Vector3d::Zero();  // coil in the fingertip frame, mm
  Eigen::Vector3d emf_rx_rpy = Eigen::Vector3d::Zero();  // coil orientation, rad
  bool operator==(const FingerParams& o) const {
    return meta_pos == o.meta_pos && bones == o.bones && emf_rx_pos == o.emf_rx_pos && emf_rx_rpy == o.emf_rx_rpy;
  }
};

// Search box of a parameter vector.
struct ParamBounds {
  std::vector<double> lower;
  std::vector<double> upper;
};

struct HandModel {
  std::array<FingerParams, 4> fingers;                   // index, middle, ring, pinky
  Eigen::Vector3d emf_tx_pos = Eigen::Vector3d::Zero();  // hand origin in the transmitter frame, mm
  Eigen::Vector3d emf_tx_rpy = Eigen::Vector3d::Zero();  // hand orientation in the transmitter frame
  FingerParams thumb;

  // Finger 0 is the thumb, 1..4 index..pinky. Finger 5 and above are a
  // caller's fault (std::logic_error).
  const FingerParams& finger(std::size_t f) const;
  FingerParams& finger(std::size_t f);

  // The 61 values: emf_tx_pos, emf_tx_rpy, then per finger thumb..pinky
  // meta_pos x and z, bones, emf_rx_pos, emf_rx_rpy.
  std::vector<double> to_vec() const;
  // The inverse of to_vec; each meta_pos y comes from `templ`. Exactly 61
  // values, else std::logic_error.
  static HandModel from_vec(const HandModel& templ, std::span<const double> values);

  // The default box around this model: +-200 mm about the transmitter
  // position, +-pi on its angles, +-100 mm about each base joint, absolute
  // ranges for bones and coil poses.
  kivo::Result<ParamBounds, std::string> default_bounds() const;

  bool operator==(const HandModel& o) const {
    return fingers == o.fingers && emf_tx_pos == o.emf_tx_pos && emf_tx_rpy == o.emf_tx_rpy && thumb == o.thumb;
  }
};

struct ParamLabel {
  std::string name;       // "emf_tx_pos.x", "index.bones.middle", ...
  std::string_view unit;  // "mm" or "rad"
};

// The 61 (name, unit) pairs in vector order.
std::vector<ParamLabel> parameter_labels();

struct ParamComparison {
  std::string name;
  std::string_view unit;
  double start = 0;
  double fitted = 0;
};
std::vector<ParamComparison> parameter_comparison(const HandModel& start, const HandModel& fitted);

// Checks that x0 lies in [lower, upper] with bounds that make sense; the
// first fault found, as text. Infinite bounds are allowed.
kivo::Result<kivo::Unit, std::string> validate_bounds(std::span<const double> x0, std::span<const double> lower,
                                                      std::span<const double> upper);

// A finger parameter that ended on (within 1e-7 of) a bound.
struct BoundContact {
  std::string name;    // "index.bones.proximal"
  std::string status;  // "fail"
  std::string_view unit;
  std::string detail;  // "lower [1.000000, 200.000000]"
  double value = 0;
  double margin = 0;  // min(value - lower, upper - value)
};

// Rows for indices 6..60 (the finger parameters) that lie within 1e-7 of a
// bound; the range ends early at the shortest of the three vectors.
std::vector<BoundContact> bound_contacts(std::span<const double> x, std::span<const double> lower,
                                         std::span<const double> upper);

}  // namespace kivo_caliber
