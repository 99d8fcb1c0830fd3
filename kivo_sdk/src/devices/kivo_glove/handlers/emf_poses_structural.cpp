/*
 * Shifts EMF finger poses to their structural origins, using the receiver and transmitter centre
 * offsets of the spatial calibration. The create function gathers the offsets by finger and spawns
 * the loop, which passes each pose frame to shift_to_structural; only positions change. The hand
 * side comes from the same emf_tx_frame lookup as in emf_poses, because the shift must be
 * expressed in the axes which that handler publishes.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/emf_poses_structural.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include <Eigen/Geometry>

#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/dependency_values.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/emf_poses.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/emf_spatial_status.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::emf_poses_structural {

namespace s = kivo_core::schemas;
using kivo_client::stream::SharedBytes;

s::EmfPoseArray shift_to_structural(const s::EmfPoseArray& in, const Entries& entries, Handedness side) {
  // The same half turn about z that emf_poses applies to right-hand poses; p_axes likewise repeats
  // its position change (x, y, z) to (-x, z, y).
  const Eigen::Matrix3f h =
      side == Handedness::Right ? Eigen::Vector3f(-1, -1, 1).asDiagonal().toDenseMatrix() : Eigen::Matrix3f::Identity();
  Eigen::Matrix3f p_axes, k_axes;
  p_axes << -1, 0, 0, 0, 0, 1, 0, 1, 0;
  k_axes << -1, 0, 0, 0, 0, -1, 0, -1, 0;
  const Eigen::Matrix3f b = Eigen::Vector3f(-1, -1, 1).asDiagonal();

  s::EmfPoseArray out = in;
  for (std::size_t k = 0; k < out.poses.size() && k < kFingers; ++k) {
    auto& pose = out.poses[k];
    // Such poses pass through unshifted, so one frame can mix shifted and unshifted fingers.
    if (!entries[k] || !emf_poses::is_valid(pose)) continue;
    const auto& o = pose.pose.orientation;
    const Eigen::Quaternionf q(o.w, o.x, o.y, o.z);
    // A quaternion of almost zero length cannot be normalised meaningfully, so the receiver offset
    // is then applied without rotation.
    const Eigen::Matrix3f r = q.norm() > 1e-8f ? q.normalized().toRotationMatrix() : Eigen::Matrix3f::Identity();
    const auto& rc = entries[k]->rx_center_offset_m;
    const auto& tc = entries[k]->tx_center_offset_m;
    const Eigen::Vector3f rv(rc[0], rc[1], rc[2]);
    const Eigen::Vector3f tv(tc[0], tc[1], tc[2]);
    // The receiver offset is turned by the finger's orientation, subtracted from the transmitter
    // offset, and the difference is taken to SDK axes. For a left hand with identity orientation
    // k_axes cancels itself, so tv - rv = (0.001, 0.002, 0.003) becomes (-0.001, -0.002, 0.003)
    // through b and adds (0.001, 0.003, -0.002) to the position.
    const Eigen::Vector3f d = h * p_axes * b * (tv - k_axes * r.transpose() * h * k_axes * rv);
    for (int i = 0; i < 3; ++i) pose.pose.position[i] += d[i];
  }
  return out;
}

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime) {
  const shared::EmfSpatialStatus spatial = shared::emf_spatial_status(values);
  // There is no fallback as in emf_poses: without usable offsets there is nothing to shift by, so
  // creation fails and names the reason.
  if (!spatial.usable()) {
    return kivo::err(SdkError::DependencyNotMet{"emf_poses_structural",
                                                fmt::format("emf_spatial_calib_data ({})", spatial.debug_text())});
  }
  Entries entries;
  std::size_t found = 0;
  // The receiver id is the finger index, so the channels may be stored in any order. A finger
  // without a channel keeps an empty entry.
  for (std::size_t k = 0; k < kFingers; ++k) {
    if (const auto* e =
            s::EmfSpatialCalibrationData::channel_by_rx_id(spatial.data->channels, static_cast<std::uint8_t>(k))) {
      entries[k] = e->runtime;
      ++found;
    }
  }
  KIVO_INFO(kTarget, "emf_poses_structural: structural-origin poses on {}/{} fingers (model_id={})", found, kFingers,
            spatial.model_id);
  const Handedness side = model::emf_tx_frame(hand_side_entry(values), kTarget).side;
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kOutputCapacity);
  runtime.spawn(run(std::move(input), std::move(tx), entries, side, store ? store->device_sn() : std::string()));
  return std::move(rx);
}

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         Entries entries, Handedness side, std::string sn) {
  return run_glove_loop<s::EmfPoseArray>(std::move(input), std::move(output), std::move(sn), kTexts,
                                         [entries = std::move(entries), side](const s::EmfPoseArray& in) {
                                           return std::optional(shift_to_structural(in, entries, side));
                                         });
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::emf_poses_structural
