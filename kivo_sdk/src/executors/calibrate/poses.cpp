/*
 * Decides whether a frame of finger poses meets a calibration pose, and measures how far it
 * misses. A table built on first use gives each named pose its constraints.
 * evaluate_pose_constraints stops at the first one that fails, while diagnostic_metrics goes
 * through the whole list and adds values, bounds, errors and hints to a feedback record. Both
 * paths share the same geometry helpers and the same mirroring of roll and yaw ranges, so a change
 * to one path's limits must be made in the other as well.
 */
#include "kivo_sdk/executors/calibrate/poses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "kivo_core/number_text.hpp"
#include "kivo_core/overload.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"

namespace kivo_sdk::executors::calibrate {
namespace {

// 180 / pi. The trigonometry works in radians and results are converted on return, because the
// constraint ranges are in degrees.
constexpr double kDegPerRad = 57.29577951308232;

using Quat = std::array<double, 4>;  // x, y, z, w

// matrix_of yields a rotation only for unit length, so quaternions pass through here first: (0, 0,
// 0, 2) becomes (0, 0, 0, 1). The input must have a nonzero length.
Quat normalised(const Quat& q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// Precondition: present() holds for this finger, since the index is not tested here or in
// position_of.
Quat orientation_of(const EmfPoseArray& frame, std::uint32_t finger) {
  const auto& o = frame.poses[finger].pose.orientation;
  return {o.x, o.y, o.z, o.w};
}

const std::array<float, 3>& position_of(const EmfPoseArray& frame, std::uint32_t finger) {
  return frame.poses[finger].pose.position;
}

bool present(const EmfPoseArray& frame, std::uint32_t finger) { return finger < frame.poses.size(); }

// Rotation matrix rows of a unit quaternion.
struct Matrix {
  double m[3][3];
};
// Entries are m[row][column], so column 2 is the direction of the rotated z axis. axis_angle_deg
// depends on that layout, and rpy_of_unit on row 2 and column 0.
Matrix matrix_of(const Quat& q) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
           {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
           {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}

// Treats the matrix as Rz(yaw) * Ry(pitch) * Rx(roll), where r20 equals -sin(pitch). For (0, 0,
// 0.7071, 0.7071), m[1][0] is about 1 and m[0][0] about 0, which gives a yaw of 90 degrees with
// roll and pitch at 0.
Rpy rpy_of_unit(const Quat& q) {
  const Matrix r = matrix_of(q);
  const double r20 = r.m[2][0];
  double roll = 0, pitch = 0, yaw = 0;
  // At a pitch of plus or minus 90 degrees, roll and yaw turn about the same axis and only their
  // combination is defined, so yaw is set to 0 and roll takes the whole turn. The comparison also
  // catches rounding that pushes r20 just past 1, where asin would return NaN.
  if (std::abs(r20) >= 1.0) {
    yaw = 0;
    if (r20 <= -1.0) {
      pitch = M_PI / 2;
      roll = std::atan2(r.m[0][1], r.m[0][2]);
    } else {
      pitch = -M_PI / 2;
      roll = -std::atan2(r.m[0][1], -r.m[0][2]);
    }
  } else {
    pitch = -std::asin(r20);
    // Here pitch lies strictly between -90 and 90 degrees, so the cosine is positive and dividing
    // by it leaves the quadrant chosen by atan2 unchanged.
    const double c = std::cos(pitch);
    roll = std::atan2(r.m[2][1] / c, r.m[2][2] / c);
    yaw = std::atan2(r.m[1][0] / c, r.m[0][0] / c);
  }
  return {static_cast<float>(roll * kDegPerRad), static_cast<float>(pitch * kDegPerRad),
          static_cast<float>(yaw * kDegPerRad)};
}

// a * b (Hamilton product, x y z w order).
Quat multiply(const Quat& a, const Quat& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

float distance(const std::array<float, 3>& p, const std::array<float, 3>& q) {
  const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Both bounds are inclusive: 95.0 passes a maximum of 95.0.
bool outside(float v, float min, float max) { return v < min || v > max; }

// Applied to roll and yaw only; callers pass pitch through as it is. An absent range stays absent,
// which leaves that axis unconstrained.
std::optional<AngleRange> used(const std::optional<AngleRange>& r, bool mirror) {
  if (!r || !mirror) return r;
  return mirrored(*r);
}

// ---- evaluation ----

bool check_distance(const FingertipDistance& c, const EmfPoseArray& frame, bool) {
  const auto n = frame.poses.size();
  // A finger the frame lacks fails the constraint instead of being skipped, so a short frame
  // cannot satisfy the pose. The other checks follow the same rule.
  if (!present(frame, c.a) || !present(frame, c.b)) {
    KIVO_DEBUG(kPosesLogTarget, "FingertipDistance: finger index out of range (a={}, b={}, len={})", c.a, c.b, n);
    return false;
  }
  const float d = distance(position_of(frame, c.a), position_of(frame, c.b));
  // There is an upper limit only: with a maximum of 0.05 m, 0.048 passes and 0.052 fails.
  if (d > c.max) {
    KIVO_DEBUG(kPosesLogTarget, "FingertipDistance failed: fingers ({}, {}) dist={:.4f}m > max={:.4f}m", c.a, c.b, d,
               c.max);
    return false;
  }
  return true;
}

// Roll, then pitch, then yaw; `what` prefixes the failure line.
template <class Fail>
bool check_rpy(const Rpy& v, const std::optional<AngleRange>& roll, const std::optional<AngleRange>& pitch,
               const std::optional<AngleRange>& yaw, Fail&& fail) {
  // Holds pointers to the caller's ranges, which stay valid for the length of this call. The array
  // order decides which axis is reported when several are out of range.
  const std::array<std::pair<const char*, std::pair<float, const std::optional<AngleRange>*>>, 3> axes{
      {{"roll", {v.roll, &roll}}, {"pitch", {v.pitch, &pitch}}, {"yaw", {v.yaw, &yaw}}}};
  for (const auto& [name, entry] : axes) {
    const auto& [value, range] = entry;
    if (*range && outside(value, (*range)->min, (*range)->max)) {
      fail(name, value, **range);
      return false;
    }
  }
  return true;
}

bool check_orientation(const OrientationRpy& c, const EmfPoseArray& frame, bool mirror) {
  const auto n = frame.poses.size();
  // Every index is tested before any angle, so a missing finger is what gets logged even if an
  // earlier finger also has a wrong angle. An empty finger list passes.
  for (const auto f : c.fingers) {
    if (!present(frame, f)) {
      KIVO_DEBUG(kPosesLogTarget, "OrientationRpy: finger index out of range (finger={}, len={})", f, n);
      return false;
    }
  }
  // Mirrored once up front, as the same ranges apply to each listed finger.
  const auto roll = used(c.roll, mirror), pitch = c.pitch, yaw = used(c.yaw, mirror);
  for (const auto f : c.fingers) {
    const Rpy v = quaternion_rpy(orientation_of(frame, f));
    const bool ok = check_rpy(v, roll, pitch, yaw, [&](const char* axis, float value, AngleRange r) {
      KIVO_DEBUG(kPosesLogTarget, "OrientationRpy failed: finger {} {}={:.1f} not in [{:.1f}, {:.1f}]", f, axis, value,
                 r.min, r.max);
    });
    if (!ok) return false;
  }
  return true;
}

bool check_relative(const RelativeOrientationRpy& c, const EmfPoseArray& frame, bool mirror) {
  const auto n = frame.poses.size();
  if (!present(frame, c.a) || !present(frame, c.b)) {
    KIVO_DEBUG(kPosesLogTarget, "RelativeOrientationRpy: finger index out of range (a={}, b={}, len={})", c.a, c.b, n);
    return false;
  }
  // The angles describe b as seen from a, so swapping the two fingers changes the result.
  const Rpy v = relative_rpy(orientation_of(frame, c.a), orientation_of(frame, c.b));
  return check_rpy(
      v, used(c.roll, mirror), c.pitch, used(c.yaw, mirror), [&](const char* axis, float value, AngleRange r) {
        KIVO_DEBUG(kPosesLogTarget, "RelativeOrientationRpy failed: ({}->{}) {}={:.1f} not in [{:.1f}, {:.1f}]", c.a,
                   c.b, axis, value, r.min, r.max);
      });
}

// The mirror flag is not used: the angle between two axes has no sign to reverse.
bool check_axis_angle(const FingerAxisAngle& c, const EmfPoseArray& frame, bool) {
  const auto n = frame.poses.size();
  if (!present(frame, c.a) || !present(frame, c.b)) {
    KIVO_DEBUG(kPosesLogTarget, "FingerAxisAngle: finger index out of range (a={}, b={}, len={})", c.a, c.b, n);
    return false;
  }
  const float angle = axis_angle_deg(orientation_of(frame, c.a), orientation_of(frame, c.b));
  if (outside(angle, c.min, c.max)) {
    KIVO_DEBUG(kPosesLogTarget, "FingerAxisAngle failed: ({}->{}) angle={:.1f} not in [{:.1f}, {:.1f}]", c.a, c.b,
               angle, c.min, c.max);
    return false;
  }
  return true;
}

bool check_position(const PositionRange& c, const EmfPoseArray& frame, bool) {
  const auto n = frame.poses.size();
  // axis selects x, y or z as 0, 1 or 2; a larger value must be rejected before it indexes the
  // three-element position.
  if (!present(frame, c.finger) || c.axis > 2) {
    KIVO_DEBUG(kPosesLogTarget, "PositionRange: index out of range (finger={}, axis={}, len={})", c.finger, c.axis, n);
    return false;
  }
  const float v = position_of(frame, c.finger)[c.axis];
  if (outside(v, c.min, c.max)) {
    KIVO_DEBUG(kPosesLogTarget, "PositionRange failed: finger {} axis {} val={:.4f} not in [{:.4f}, {:.4f}]", c.finger,
               c.axis, v, c.min, c.max);
    return false;
  }
  return true;
}

// ---- diagnostics ----

struct DiagMetric {
  // The string views own nothing, so they must refer to text that outlives the builder, as the
  // literals and finger_name() results used here do.
  std::string_view label;
  std::string_view finger;
  // Empty for a metric about a single finger.
  std::optional<std::string_view> finger_b;
  float value = 0;
  // Empty when there is only an upper limit, as for the fingertip distance.
  std::optional<float> min;
  float max = 0;
  // How far the value lies beyond the bound it crossed, in the metric's own unit; zero inside the
  // range.
  float error = 0;
  std::string_view unit;
  std::string_view hint;
};

// JSON has no NaN or infinity, and writing one would make the whole array unparsable.
void append_number(std::string& out, float v) { out += std::isfinite(v) ? kivo_core::plain_number(v) : "null"; }
// dump() supplies the surrounding quotes and the escapes.
void append_text(std::string& out, std::string_view s) { out += nlohmann::json(std::string(s)).dump(); }

// Keys in ascending order: error, finger, finger_b, hint, label, max, min, unit, value.
void append_metric(std::string& out, const DiagMetric& m) {
  out += "{\"error\":";
  append_number(out, m.error);
  out += ",\"finger\":";
  append_text(out, m.finger);
  out += ",\"finger_b\":";
  if (m.finger_b) {
    append_text(out, *m.finger_b);
  } else {
    out += "null";
  }
  out += ",\"hint\":";
  append_text(out, m.hint);
  out += ",\"label\":";
  append_text(out, m.label);
  out += ",\"max\":";
  append_number(out, m.max);
  // A missing minimum leaves its key out, unlike finger_b, which is written as null.
  if (m.min) {
    out += ",\"min\":";
    append_number(out, *m.min);
  }
  out += ",\"unit\":";
  append_text(out, m.unit);
  out += ",\"value\":";
  append_number(out, m.value);
  out += '}';
}

// For the range [-30, 50], 62 gives 12, -35 gives 5 and 50 gives 0.
float range_error(float v, float min, float max) {
  if (v < min) return min - v;
  if (v > max) return v - max;
  return 0;
}

struct Hints {
  std::string_view below;
  std::string_view above;
};

// The hint names the correction, so a value below the range gets the text that asks for an
// increase. It is empty when the value is on or between the bounds.
std::string_view hint_for(float v, float min, float max, Hints h) {
  if (v < min) return h.below;
  if (v > max) return h.above;
  return "";
}

// Gathers results in two forms: flat numeric fields written straight into the record, and a list
// of metrics that finish() turns into one JSON string. finish() moves the record out, so it has to
// be the last call.
class DiagBuilder {
 public:
  explicit DiagBuilder(execute::feedback::ExecuteFeedback record) : record_(std::move(record)) {}

  // The record is moved into the call and its result stored back; without the assignment the field
  // would be lost.
  void field(const std::string& key, float v) { record_ = std::move(record_).with_f32(key, v); }
  // The value field and, with a range, its _min, _max and _error fields.
  void ranged(const std::string& key, float v, const std::optional<AngleRange>& r) {
    field(key, v);
    // An axis without a range still reports its value, just without bounds or an error.
    if (!r) return;
    field(key + "_min", r->min);
    field(key + "_max", r->max);
    field(key + "_error", range_error(v, r->min, r->max));
  }
  void metric(std::string_view label, std::string_view finger, std::optional<std::string_view> finger_b, float v,
              AngleRange r, std::string_view unit, Hints h) {
    metrics_.push_back(
        {label, finger, finger_b, v, r.min, r.max, range_error(v, r.min, r.max), unit, hint_for(v, r.min, r.max, h)});
  }
  // For metrics that metric() cannot express because they lack a minimum.
  void push(DiagMetric m) { metrics_.push_back(m); }

  execute::feedback::ExecuteFeedback finish() && {
    // With nothing measured the key is left out rather than set to an empty array.
    if (!metrics_.empty()) {
      std::string json = "[";
      for (std::size_t i = 0; i < metrics_.size(); ++i) {
        if (i) json += ',';
        append_metric(json, metrics_[i]);
      }
      json += ']';
      record_ = std::move(record_).with_str(execute::feedback::keys::kDiagMetricsJson, std::move(json));
    }
    return std::move(record_);
  }

 private:
  execute::feedback::ExecuteFeedback record_;
  std::vector<DiagMetric> metrics_;
};

struct AxisNames {
  std::string_view label;
  Hints hints;
};

void diag_distance(DiagBuilder& d, const FingertipDistance& c, const EmfPoseArray& frame, bool) {
  if (!present(frame, c.a) || !present(frame, c.b)) return;
  const float v = distance(position_of(frame, c.a), position_of(frame, c.b));
  // Uses the limit of check_distance: 0.062 m against a maximum of 0.05 m gives 0.012, and a
  // shorter distance than the maximum gives 0.
  const float error = std::max(v - c.max, 0.0f);
  d.field("diag_dist", v);
  d.field("diag_dist_max", c.max);
  d.field("diag_dist_error", error);
  // This hint is fixed text and does not depend on the error.
  d.push({"Fingertip distance", finger_name(c.a), finger_name(c.b), v, std::nullopt, c.max, error, "m",
          "move the two fingertips closer"});
}

void diag_orientation(DiagBuilder& d, const OrientationRpy& c, const EmfPoseArray& frame, bool mirror) {
  // Mirrored as in check_orientation, so the reported bounds are those the check applies.
  const std::array<std::optional<AngleRange>, 3> ranges{used(c.roll, mirror), c.pitch, used(c.yaw, mirror)};
  static constexpr std::array<const char*, 3> kFields{"diag_roll", "diag_pitch", "diag_yaw"};
  static constexpr std::array<AxisNames, 3> kAxes{{
      {"Roll", {"rotate to increase roll", "rotate to decrease roll"}},
      {"Pitch", {"rotate to increase pitch", "rotate to decrease pitch"}},
      {"Yaw", {"rotate to increase yaw", "rotate to decrease yaw"}},
  }};
  // The flat keys do not name a finger, so only the first listed one fills them, while the metrics
  // below cover each listed finger that is present. For four_finger_bend_90 that means the index
  // finger in the flat fields and 4 x 3 = 12 metrics.
  if (!c.fingers.empty() && present(frame, c.fingers.front())) {
    const Rpy v = quaternion_rpy(orientation_of(frame, c.fingers.front()));
    const std::array<float, 3> values{v.roll, v.pitch, v.yaw};
    for (std::size_t k = 0; k < 3; ++k) d.ranged(kFields[k], values[k], ranges[k]);
  }
  for (const auto f : c.fingers) {
    if (!present(frame, f)) continue;
    const Rpy v = quaternion_rpy(orientation_of(frame, f));
    const std::array<float, 3> values{v.roll, v.pitch, v.yaw};
    for (std::size_t k = 0; k < 3; ++k) {
      if (ranges[k])
        d.metric(kAxes[k].label, finger_name(f), std::nullopt, values[k], *ranges[k], "deg", kAxes[k].hints);
    }
  }
}

void diag_relative(DiagBuilder& d, const RelativeOrientationRpy& c, const EmfPoseArray& frame, bool mirror) {
  if (!present(frame, c.a) || !present(frame, c.b)) return;
  const std::array<std::optional<AngleRange>, 3> ranges{used(c.roll, mirror), c.pitch, used(c.yaw, mirror)};
  static constexpr std::array<const char*, 3> kFields{"diag_rel_roll", "diag_rel_pitch", "diag_rel_yaw"};
  static constexpr std::array<AxisNames, 3> kAxes{{
      {"Relative roll", {"increase relative roll", "decrease relative roll"}},
      {"Relative pitch", {"increase relative pitch", "decrease relative pitch"}},
      {"Relative yaw", {"increase relative yaw", "decrease relative yaw"}},
  }};
  const Rpy v = relative_rpy(orientation_of(frame, c.a), orientation_of(frame, c.b));
  const std::array<float, 3> values{v.roll, v.pitch, v.yaw};
  for (std::size_t k = 0; k < 3; ++k) d.ranged(kFields[k], values[k], ranges[k]);
  for (std::size_t k = 0; k < 3; ++k) {
    // Only constrained axes become metrics, because a metric needs bounds for its error and hint.
    if (ranges[k]) {
      d.metric(kAxes[k].label, finger_name(c.a), finger_name(c.b), values[k], *ranges[k], "deg", kAxes[k].hints);
    }
  }
}

void diag_axis_angle(DiagBuilder& d, const FingerAxisAngle& c, const EmfPoseArray& frame, bool) {
  if (!present(frame, c.a) || !present(frame, c.b)) return;
  const float v = axis_angle_deg(orientation_of(frame, c.a), orientation_of(frame, c.b));
  const AngleRange r{c.min, c.max};
  d.ranged("diag_axis_angle", v, r);
  d.metric("Finger axis angle", finger_name(c.a), finger_name(c.b), v, r, "deg",
           {"open the angle", "reduce the angle"});
}

void diag_position(DiagBuilder& d, const PositionRange& c, const EmfPoseArray& frame, bool) {
  if (!present(frame, c.finger) || c.axis > 2) return;
  static constexpr std::array<std::string_view, 3> kLabels{"Position X", "Position Y", "Position Z"};
  const float v = position_of(frame, c.finger)[c.axis];
  // AngleRange serves as a plain pair of bounds here; the values are in metres.
  const AngleRange r{c.min, c.max};
  d.ranged("diag_position_val", v, r);
  d.metric(kLabels[c.axis], finger_name(c.finger), std::nullopt, v, r, "m", {"increase position", "decrease position"});
}

// Finger numbers are those of finger_name(), distances are in metres and angles in degrees. A pose
// with several constraints needs all of them met. The first string of an entry is its lookup key
// for find_calibration_pose, so renaming it breaks lookups by the old name.
std::vector<CalibrationPose> make_table() {
  // Leaves out finger 0, so the thumb's orientation is free in the poses that use this list.
  const std::vector<std::uint32_t> four{1, 2, 3, 4};
  // Each of these distances is measured from the thumb, finger 0.
  auto dist = [](std::uint32_t b, float max) { return PoseConstraint{FingertipDistance{0, b, max}}; };
  return {
      {"thumb_to_index_dip",
       "Thumb vertically pressing index finger DIP base",
       {dist(1, 0.055f), FingerAxisAngle{0, 1, 50.0f, 95.0f}}},
      {"index_to_thumb_emf", "Index finger vertically pointing to thumb EMF side", {dist(1, 0.04f)}},
      {"pinch_index", "Index fingertip pinching thumb", {dist(1, 0.05f)}},
      {"pinch_middle", "Middle fingertip pinching thumb", {dist(2, 0.05f)}},
      {"pinch_ring", "Ring fingertip pinching thumb", {dist(3, 0.05f)}},
      {"pinch_pinky", "Pinky fingertip pinching thumb", {dist(4, 0.05f)}},
      {"four_finger_bend_90",
       "Four fingers bent 90 degrees",
       {OrientationRpy{four, AngleRange{-135.0f, -45.0f}, AngleRange{-38.0f, 50.0f}, AngleRange{-35.0f, 40.0f}}}},
      {"flat_open",
       "Fingers together, hand flat",
       {OrientationRpy{four, AngleRange{-40.0f, 35.0f}, AngleRange{-30.0f, 40.0f}, AngleRange{-30.0f, 50.0f}}}},
  };
}

}  // namespace

// An index past the pinky yields "unknown" instead of failing. The views refer to string literals,
// so callers may keep them.
std::string_view finger_name(std::uint32_t finger) {
  static constexpr std::array<std::string_view, 5> kNames{"thumb", "index", "middle", "ring", "pinky"};
  return finger < kNames.size() ? kNames[finger] : "unknown";
}

std::span<const CalibrationPose> calibration_poses() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static const auto& table = *new std::vector<CalibrationPose>(make_table());
  return table;
}

// The match is exact, and an unknown name gives null. The pointer refers into the shared table,
// which lives as long as the process, so callers may keep it but do not own it.
const CalibrationPose* find_calibration_pose(std::string_view name) {
  for (const auto& p : calibration_poses()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Rpy quaternion_rpy(const std::array<double, 4>& xyzw) { return rpy_of_unit(normalised(xyzw)); }

Rpy relative_rpy(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  const Quat ua = normalised(a);
  // The conjugate of a unit quaternion is its inverse, so the product below is b's rotation
  // expressed in a's frame. Equal orientations give the identity and three zero angles.
  const Quat inv{-ua[0], -ua[1], -ua[2], ua[3]};
  return quaternion_rpy(multiply(inv, normalised(b)));
}

// Compares only the directions of the two z axes, so a twist about either one has no effect. The
// result lies between 0 and 180 degrees.
float axis_angle_deg(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  const Matrix ra = matrix_of(normalised(a)), rb = matrix_of(normalised(b));
  const double dot = ra.m[0][2] * rb.m[0][2] + ra.m[1][2] * rb.m[1][2] + ra.m[2][2] * rb.m[2][2];
  // Rounding can carry the dot product of two unit vectors slightly past 1, where acos would
  // return NaN.
  return static_cast<float>(std::acos(std::clamp(dot, -1.0, 1.0)) * kDegPerRad);
}

// Negation reverses the order of the bounds, so they also trade places: [-30, 50] becomes [-50,
// 30]. Without the swap the minimum would exceed the maximum and no finite value would pass.
AngleRange mirrored(AngleRange r) { return {-r.max, -r.min}; }

bool evaluate_pose_constraints(std::span<const PoseConstraint> constraints, const EmfPoseArray& frame, bool mirror) {
  for (const auto& c : constraints) {
    // The visitor needs a handler for each constraint type; a type added to the variant without
    // one does not compile.
    const bool ok = std::visit(kivo_core::Overload{
                                   [&](const FingertipDistance& x) { return check_distance(x, frame, mirror); },
                                   [&](const OrientationRpy& x) { return check_orientation(x, frame, mirror); },
                                   [&](const RelativeOrientationRpy& x) { return check_relative(x, frame, mirror); },
                                   [&](const FingerAxisAngle& x) { return check_axis_angle(x, frame, mirror); },
                                   [&](const PositionRange& x) { return check_position(x, frame, mirror); },
                               },
                               c);
    // Only the first unmet constraint is logged, and an empty list counts as met.
    if (!ok) return false;
  }
  return true;
}

// Takes over the record and returns it extended. It carries on past unmet constraints, so the user
// can see each remaining error at once. A constraint whose fingers are all absent from the frame
// adds nothing.
execute::feedback::ExecuteFeedback diagnostic_metrics(execute::feedback::ExecuteFeedback record,
                                                      std::span<const PoseConstraint> constraints,
                                                      const EmfPoseArray& frame, bool mirror) {
  DiagBuilder d(std::move(record));
  for (const auto& c : constraints) {
    std::visit(kivo_core::Overload{
                   [&](const FingertipDistance& x) { diag_distance(d, x, frame, mirror); },
                   [&](const OrientationRpy& x) { diag_orientation(d, x, frame, mirror); },
                   [&](const RelativeOrientationRpy& x) { diag_relative(d, x, frame, mirror); },
                   [&](const FingerAxisAngle& x) { diag_axis_angle(d, x, frame, mirror); },
                   [&](const PositionRange& x) { diag_position(d, x, frame, mirror); },
               },
               c);
  }
  return std::move(d).finish();
}

}  // namespace kivo_sdk::executors::calibrate
