// The retargeting configuration: a YAML document with an `optimizer` section
// (optimiser type, robot model, link naming) and a `retarget` section
// (keypoint preprocessing, output low-pass, cost weights and solve budgets),
// read into RawConfig and resolved for one hand side into ResolvedConfig.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_retargeting/error.hpp"

namespace kivo_retargeting {

using Vec3d = std::array<double, 3>;

enum class HandSide { Left, Right };

// "left" or "right".
std::string_view hand_side_text(HandSide side);

struct EulerDeg {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  bool operator==(const EulerDeg&) const = default;
};

struct RotationByHand {
  EulerDeg left;
  EulerDeg right;
  bool operator==(const RotationByHand&) const = default;
};

struct PinchAttractor {
  bool enabled = false;
  double threshold_m = 0.009;
  double sigmoid_scale_m = 0.0015;
  bool operator==(const PinchAttractor&) const = default;
};

struct TopoConfig {
  double lambda_warm = 1.0;
  double lambda_lap = 150.0;
  double lambda_pose = 0.1;
  double lambda_smooth = 2.5;
  std::uint64_t first_frame_stage1_maxeval = 50;
  std::uint64_t later_frame_stage1_maxeval = 10;
  std::uint64_t first_frame_stage2_maxeval = 80;
  std::uint64_t later_frame_stage2_maxeval = 50;
  double nlopt_ftol_abs = 1.0e-4;
  double edge_eps = 1.0e-8;
  double topo_distance_scale = 30.0;
  double robot_keypoint_backoff_m = 0.0;
  bool thumb_free = false;
  double lambda_thumb_rel = 5.0;
  double thumb_rel_full_rad = 0.0;
  double thumb_rel_off_rad = 0.0;
  std::uint64_t thumb_rel_skip_proximal = 0;
  double lambda_antirev = 0.0;
  bool operator==(const TopoConfig&) const = default;
};

struct LinkNaming {
  std::string prefix;
  std::string palm;
  std::vector<std::string> fingers;
  std::string link1;
  std::string link2;
  std::string pip;
  std::string dip;
  std::string tip;
};

struct OptimizerSection {
  std::string type;
  std::string urdf_path;
  LinkNaming link_naming;
};

struct RetargetSection {
  double lp_alpha = 0.2;
  std::optional<EulerDeg> mediapipe_rotation;
  std::optional<RotationByHand> mediapipe_rotation_by_hand;
  std::optional<Vec3d> wrist_offset_cm;
  std::optional<Vec3d> thumb_offset_cm;
  PinchAttractor pinch;
  TopoConfig topo;
};

struct RawConfig {
  OptimizerSection optimizer;
  RetargetSection retarget;
};

// The configuration for one hand side, link names expanded, offsets in metres.
struct ResolvedConfig {
  std::string urdf_path;  // the template as written
  std::string palm_link;
  std::array<std::string, 5> tip_links;
  std::array<std::string, 5> pip_links;
  std::array<std::string, 5> dip_links;
  std::array<std::string, 5> link1_links;
  std::array<std::string, 5> link2_links;
  PinchAttractor pinch;
  TopoConfig topo;
  double lp_alpha = 0.2;
  Vec3d rotation_deg{0.0, 0.0, 0.0};
  Vec3d wrist_offset_m{0.0, 0.0, 0.0};
  Vec3d thumb_offset_m{0.0, 0.0, 0.0};
};

// Reads one YAML document; failures are RetargetError::Yaml.
kivo::Result<RawConfig, RetargetError> parse_raw_config(std::string_view text);

// Checks the type and the finger list, expands the link names for `side`,
// picks the rotation and converts the offsets; failures are
// RetargetError::Config.
kivo::Result<ResolvedConfig, RetargetError> resolve_config(RawConfig raw, HandSide side);

// Expands `{hand_side}`, `{hand_side[0]}` and, when a finger is given,
// `{finger}`; the error is the message for RetargetError::Config.
kivo::Result<std::string, std::string> expand_template(std::string_view templ, std::string_view hand_side,
                                                       std::optional<std::string_view> finger);

// The expanded template for each of the five fingers, behind `prefix`.
kivo::Result<std::array<std::string, 5>, std::string> finger_link_names(std::span<const std::string, 5> fingers,
                                                                        std::string_view hand_side,
                                                                        std::string_view prefix,
                                                                        std::string_view templ);

}  // namespace kivo_retargeting
