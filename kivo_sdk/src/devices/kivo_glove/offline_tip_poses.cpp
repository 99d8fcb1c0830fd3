/*
 * Packs the fingertips of a solved hand into a message that keeps the solution's timestamp; the
 * caller supplies the sequence number, and the side selects just the wrist frame named in the
 * header.
 */
#include "kivo_sdk/devices/kivo_glove/offline_tip_poses.hpp"

#include <string>

#include "kivo_sdk/devices/kivo_glove/hand_side.hpp"

namespace kivo_sdk::devices::kivo_glove {

kivo_core::schemas::FingertipPoses fingertip_poses_from_solution(const OfflineHandSolution& solution, std::uint32_t seq,
                                                                 Handedness side) {
  kivo_core::schemas::FingertipPoses out;
  out.header.seq = seq;
  out.header.timestamp_us = solution.timestamp_us;
  out.header.frame_id = std::string(handlers::shared::wrist_frame(side));
  out.poses = solution.fingertips;
  return out;
}

}  // namespace kivo_sdk::devices::kivo_glove
