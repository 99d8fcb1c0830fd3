// Receiver poses of the glove's electromagnetic tracker: per receiver channel,
// the 3 × 3 TX-to-RX amplitude and phase matrices become a position (metres),
// an orientation and a confidence in the transmitter frame. All arithmetic is
// f32. Log target "kivo_sdk::algorithms::emf_solver".
//
// Raw frame layout for n calibration channels: n blocks of 18 values (the
// row-major amplitude matrix, row = RX coil, column = TX coil, then the phase
// matrix in radians), then the three TX feedback amplitudes and the three TX
// feedback phases.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::algorithms {

inline constexpr std::string_view kEmfSolverTarget = log_target::kEmfSolverTarget;

class EmfSolver {
 public:
  // Values per channel block and TX feedback values after the blocks.
  static constexpr std::size_t kBlockLen = 18;
  static constexpr std::size_t kFeedbackLen = 6;

  // One solver per handler; an empty channel list gives a solver whose
  // frames have no poses (with a warning).
  explicit EmfSolver(const kivo_core::schemas::EmfCalibrationData& calibration);

  // Installs the spatial corrections of the entries that name a channel,
  // first entry per channel, finite and non-zero matrices only (each skipped
  // entry warns). Returns how many channels it installed.
  std::size_t apply_spatial_calibration(const kivo_core::schemas::EmfSpatialCalibrationData& spatial);

  // One pose per calibration channel, in channel order; the header is the
  // frame's with `frame_id` = `frame_name`. Channels that cannot be solved
  // get position 0, orientation identity and confidence 0.
  kivo_core::schemas::EmfPoseArray solve(const kivo_core::schemas::EmfRawData& frame, std::string_view frame_name);

  std::size_t channel_count() const noexcept { return channels_.size(); }
  bool has_spatial(std::size_t channel) const noexcept {
    return channel < spatial_.size() && spatial_[channel].has_value();
  }
  // Negates the remembered position of `channel` (when there is one), so that
  // the continuity rule follows a hemisphere flip made after solving.
  void negate_previous_position(std::size_t channel) noexcept;

 private:
  struct Spatial {
    Eigen::Matrix3f rx;
    Eigen::Matrix3f tx_transposed;
    Eigen::Matrix3f fixed_phase;
  };
  struct Solved {
    Eigen::Vector3f position;
    Eigen::Vector4f orientation;  // x, y, z, w
    float confidence;
  };

  std::optional<Solved> solve_channel(std::size_t k, const std::vector<float>& data, const Eigen::Vector3f& tx_amp,
                                      const Eigen::Vector3f& tx_phase) const;

  std::vector<kivo_core::schemas::EmfChannelCalibration> channels_;
  std::vector<Eigen::Matrix3f> gains_;
  std::vector<std::optional<Eigen::Vector3f>> previous_positions_;
  std::vector<std::optional<Eigen::Vector4f>> previous_orientations_;
  std::vector<std::optional<Spatial>> spatial_;
};

// The sign a corrected phase gives its amplitude: −1 when the phase reduced
// to [0, 2π) lies strictly between π/2 and 3π/2, else +1.
float emf_phase_sign(float corrected_phase) noexcept;

// The unit quaternion (x, y, z, w) of a rotation matrix by the four-case
// conversion, not renormalised.
Eigen::Vector4f emf_rotation_to_quaternion(const Eigen::Matrix3f& r) noexcept;

// Confidence of a channel from its singular values (decreasing): how close
// they are to the ideal dipole ratio 2 : 1 : 1, in [0, 1].
float emf_confidence(const Eigen::Vector3f& sigma) noexcept;

}  // namespace kivo_sdk::algorithms
