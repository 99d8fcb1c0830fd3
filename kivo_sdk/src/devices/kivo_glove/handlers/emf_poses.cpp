/*
 * Turns the glove's raw EMF frames into finger poses in SDK axes and settles the sign of each
 * position, since p and -p are both candidates. The create function decodes the calibration,
 * prepares the solver and spawns the loop; run binds solver and tracker into a step that calls
 * EmfPoseTracker::process for each frame. Tracker and solver both carry state from frame to frame,
 * so frames must pass through them in order, and a sign change is made in both.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/emf_poses.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/algorithms/imu_fusion.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/dependency_values.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/emf_spatial_status.hpp"
#include "kivo_sdk/devices/kivo_glove/model/reach_planes.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::emf_poses {

namespace s = kivo_core::schemas;
using algorithms::Quatd;
using kivo_client::stream::SharedBytes;

namespace {

using Vec3 = std::array<float, 3>;

// The small negative limit lets a point lie slightly behind the plane: with n = (0, 0, 1) and d =
// 0, z = -0.005 passes and z = -0.02 does not. Non-finite points are unreachable.
bool reachable(const algorithms::ReachPlane& plane, const Vec3& p) {
  if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
  return plane.n[0] * p[0] + plane.n[1] * p[1] + plane.n[2] * p[2] + plane.d >= -0.01f;
}

Vec3 neg(const Vec3& p) { return {-p[0], -p[1], -p[2]}; }

float dist(const Vec3& a, const Vec3& b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

// Positions go from (x, y, z) to (-x, z, y), so (1, 2, 3) becomes (-1, 3, 2). c2 is the same
// change as a quaternion in x, y, z, w order, a half turn about y + z, and multiplies from the
// left; c1 multiplies from the right and so turns the sensor's own axes.
s::EmfPose to_sdk_axes(const s::EmfPose& pose) {
  static const Quatd c2{0.0, std::sqrt(0.5), std::sqrt(0.5), 0.0};
  static const Quatd c1 = algorithms::normalise({0.5, 0.5, -0.5, -0.5});
  s::EmfPose out = pose;
  const auto& p = pose.pose.position;
  out.pose.position = {-p[0], p[2], p[1]};
  const auto& q = pose.pose.orientation;
  const Quatd r = algorithms::hamilton(algorithms::hamilton(c2, algorithms::normalise({q.x, q.y, q.z, q.w})), c1);
  out.pose.orientation = {static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2]),
                          static_cast<float>(r[3])};
  return out;
}

// A NaN confidence fails the first comparison and an infinite one the second. The orientation is
// not checked, so callers that use it must handle a bad quaternion themselves.
bool is_valid(const s::EmfPose& pose) noexcept {
  const auto& p = pose.pose.position;
  return pose.confidence > 0.0f && std::isfinite(pose.confidence) && std::isfinite(p[0]) && std::isfinite(p[1]) &&
         std::isfinite(p[2]);
}

// Returns true when -p should replace p. On ordinary frames a flip needs a plane that admits -p
// and rejects p; if both or neither are reachable, the sign stays. On the flip frame the plane
// decides whenever exactly one side is reachable, and ties go on to the reference rules below.
// Without planes, only the flip frame can change a sign.
bool EmfPoseTracker::decide(std::size_t k, const Vec3& p, bool flip_frame,
                            const std::optional<Vec3>& last_chosen) const {
  if (planes_) {
    const bool here = reachable((*planes_)[k], p);
    const bool there = reachable((*planes_)[k], neg(p));
    if (!flip_frame) return there && !here;
    if (here != there) return there;
  } else if (!flip_frame) {
    return false;
  }
  // The first frame without a plane decision: channel 0 faces +x (p is its
  // reference position), the others follow the channel handled last.
  if (k == 0) return p[0] < 0.0f;
  // With the last chosen position at (0.1, 0, 0) and p = (-0.08, 0, 0), -p is 0.02 away and p is
  // 0.18 away, so p is flipped.
  if (last_chosen) return dist(neg(p), *last_chosen) < dist(p, *last_chosen);
  return false;
}

s::EmfPoseArray EmfPoseTracker::process(algorithms::EmfSolver& solver, const s::EmfRawData& raw,
                                        std::string_view frame_name) {
  s::EmfPoseArray out = solver.solve(raw, frame_name);
  for (auto& pose : out.poses) pose = to_sdk_axes(pose);

  // True only on the first frame that has a valid channel. A frame without one leaves
  // flip_pending_ set, so the one-time decision is not spent on a frame that offers no position to
  // decide on.
  bool flip_frame = false;
  if (flip_pending_) {
    bool any_valid = false;
    for (const auto& pose : out.poses) any_valid = any_valid || is_valid(pose);
    if (!any_valid) {
      KIVO_DEBUG(kTarget, "Deferring Kivo Glove first-frame EMF flip: pose frame has no valid channels");
    }
    flip_frame = any_valid;
  }

  // This is a half turn about z, not a mirror image: negating x and y of the quaternion turns the
  // orientation along with the position. It has to come before decide, which tests reach and the
  // sign of x in the turned axes.
  if (side_ == Handedness::Right) {
    for (auto& pose : out.poses) {
      pose.pose.position[0] = -pose.pose.position[0];
      pose.pose.position[1] = -pose.pose.position[1];
      pose.pose.orientation.x = -pose.pose.orientation.x;
      pose.pose.orientation.y = -pose.pose.orientation.y;
    }
  }

  if (flip_pending_ && !flip_frame) return out;  // published without flips
  std::optional<Vec3> last_chosen;
  for (std::size_t k = 0; k < out.poses.size() && k < kFingers; ++k) {
    auto& pose = out.poses[k];
    if (!is_valid(pose)) continue;
    auto& p = pose.pose.position;
    if (decide(k, p, flip_frame, last_chosen)) {
      p = neg(p);
      // The solver remembers this channel's position in its own axes. Negation commutes with the
      // axis changes above, so negating its copy keeps it on the same side as the published one.
      solver.negate_previous_position(k);
    }
    // Set for unflipped channels too, so the next valid channel compares with the nearest valid
    // one before it, even across a gap.
    last_chosen = p;
  }
  if (flip_frame) flip_pending_ = false;
  return out;
}

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime) {
  // Only emf_calib_data is required here. Spatial calibration is optional, and any status other
  // than usable leaves the solver on its legacy gain path.
  const auto calib_it = values.find("emf_calib_data");
  if (calib_it == values.end()) return kivo::err(SdkError::Internal{"Missing emf_calib_data in dep_params"});
  auto calib = kivo_core::codec::decode_postcard<s::EmfCalibrationData>(calib_it->second);
  if (!calib.ok()) {
    return kivo::err(SdkError::Internal{
        fmt::format("Failed to deserialize EmfCalibrationData: {}", kivo_core::codec::to_string(calib.error()))});
  }
  model::TxFrame tx = model::emf_tx_frame(hand_side_entry(values), kTarget);

  algorithms::EmfSolver solver(calib.value());
  const shared::EmfSpatialStatus spatial = shared::emf_spatial_status(values);
  if (spatial.kind == shared::EmfSpatialStatus::Kind::NotProvided) {
    KIVO_DEBUG(kTarget, "emf_poses: no spatial calibration provided; using legacy gain path");
  } else if (!spatial.usable()) {
    KIVO_INFO(kTarget, "emf_poses: spatial calibration not used ({}); using legacy gain path", spatial.debug_text());
  } else {
    const std::size_t applied = solver.apply_spatial_calibration(*spatial.data);
    KIVO_INFO(kTarget, "emf_poses: spatial calibration active on {}/{} channels (model_id={})", applied, kFingers,
              spatial.model_id);
  }

  auto [out_tx, out_rx] = kivo::rt::broadcast::channel<SharedBytes>(kOutputCapacity);
  // Read before the call below moves store, because the order in which function arguments are
  // evaluated is not fixed.
  std::string sn = store ? store->device_sn() : std::string();
  runtime.spawn(run(std::move(input), std::move(out_tx), std::move(solver), tx.side, std::move(tx.frame),
                    std::move(store), std::move(sn)));
  return std::move(out_rx);
}

// Not a coroutine itself: the body runs during the call in create, and only the returned loop is
// spawned. Everything needed per frame must therefore be moved or copied into step, as the locals
// are gone when the loop runs.
kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         algorithms::EmfSolver solver, Handedness side, std::string frame_name,
                         params::SdkParamStore::Ptr store, std::string sn) {
  EmfPoseTracker tracker(side);
  std::optional<std::uint64_t> generation;
  if (store) {
    // The generation is read before the planes are loaded. If the store changes in between, the
    // older number kept here differs on the next frame and causes a reload; in the other order
    // that change would be missed.
    generation = store->generation();
    tracker.set_planes(model::load_reach_planes(*store, side));
  }
  auto step = [solver = std::move(solver), tracker, generation, side, frame = std::move(frame_name),
               store = std::move(store)](const s::EmfRawData& raw) mutable {
    // The planes follow the selected hand model; the flip and the solver
    // state stay.
    if (store && generation != store->generation()) {
      generation = store->generation();
      tracker.set_planes(model::load_reach_planes(*store, side));
    }
    return std::optional(tracker.process(solver, raw, frame));
  };
  return run_glove_loop<s::EmfRawData>(std::move(input), std::move(output), std::move(sn), kTexts, std::move(step),
                                       OnNoReceiver::KeepRunning);
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::emf_poses
