// The two frames the second-generation hand's joint topics make of one
// realtime-stream frame: the joint states for control and the joint
// diagnostics for health, the latter with the communication figures of the
// device's latest comm-diag snapshot.
#pragma once

#include <chrono>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/comm_diag_state.hpp"

namespace kivo_sdk::devices::kivo_hand_2::handlers {

// Header, joint count and per entry node, position, velocity and effort.
kivo_core::schemas::JointStateFrame joint_state_frame(const kivo_core::schemas::RealtimeStreamFrame& in);

// Header, joint count, the entries' health fields with their node's response
// rate and timeout total (0 for a node without figures), and the summary of
// the link at `now`.
kivo_core::schemas::JointDiagnosticsFrame joint_diagnostics_frame(const kivo_core::schemas::RealtimeStreamFrame& in,
                                                                  const state::CommDiagSnapshot& comm,
                                                                  std::chrono::steady_clock::time_point now);

}  // namespace kivo_sdk::devices::kivo_hand_2::handlers
