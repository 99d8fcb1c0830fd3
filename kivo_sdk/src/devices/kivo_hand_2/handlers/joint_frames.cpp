/*
 * Splits a realtime-stream frame into two outputs: the motion feedback of the joints, and their
 * diagnostics joined with communication figures. The snapshot and the time come in as arguments,
 * so neither function reads a clock or shared state.
 */
#include "kivo_sdk/devices/kivo_hand_2/handlers/joint_frames.hpp"

#include "kivo_sdk/devices/kivo_hand_2/state/comm_figures.hpp"

namespace kivo_sdk::devices::kivo_hand_2::handlers {

namespace schemas = kivo_core::schemas;

schemas::JointStateFrame joint_state_frame(const schemas::RealtimeStreamFrame& in) {
  schemas::JointStateFrame out;
  out.header = in.header;
  // Copied as received, not derived from the length of the joints list.
  out.num_joints = in.num_joints;
  out.joints.reserve(in.joints.size());
  for (const auto& e : in.joints) {
    out.joints.push_back(schemas::JointStateEntry{e.nid, e.pos_rad_jnt_fb, e.vel_rad_s_jnt_fb, e.effort});
  }
  return out;
}

schemas::JointDiagnosticsFrame joint_diagnostics_frame(const schemas::RealtimeStreamFrame& in,
                                                       const state::CommDiagSnapshot& comm,
                                                       std::chrono::steady_clock::time_point now) {
  schemas::JointDiagnosticsFrame out;
  out.header = in.header;
  out.num_joints = in.num_joints;
  out.joints.reserve(in.joints.size());
  for (const auto& e : in.joints) {
    // The braces give the comm fields a defined value for a node without figures.
    schemas::JointDiagnosticsEntry d{};
    d.nid = e.nid;
    d.status_word = e.status_word;
    d.current = e.current;
    d.vbus_v_fb = e.vbus_v_fb;
    d.mcu_temp_c_fb = e.mcu_temp_c_fb;
    d.error_code_current = e.error_code_current;
    // Empty when the snapshot has no diagnostics or nid is outside the finger nodes; the joint is
    // still sent.
    if (const auto figures = state::node_comm_figures(comm, e.nid)) {
      d.comm_response_rate_pct = figures->first;
      d.comm_timeout_total = figures->second;
    }
    out.joints.push_back(d);
  }
  out.comm = state::comm_summary(comm, now);
  return out;
}

}  // namespace kivo_sdk::devices::kivo_hand_2::handlers
