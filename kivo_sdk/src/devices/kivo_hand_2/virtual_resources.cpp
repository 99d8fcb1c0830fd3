/*
 * Lists the virtual resources of the device: two joint topics computed from realtime_stream by
 * their handlers, and a readable info resource for each finger. The table is built on the first
 * call and shared by later ones.
 */
#include "kivo_sdk/devices/kivo_hand_2/virtual_resources.hpp"

#include <fmt/format.h>

#include <vector>

#include "kivo_sdk/devices/kivo_hand_2/handlers/joint_topics.hpp"

namespace kivo_sdk::devices::kivo_hand_2 {

namespace {

namespace schemas = kivo_core::schemas;

std::vector<resource_table::VirtualResourceSpec> make_table() {
  std::vector<resource_table::VirtualResourceSpec> t;
  t.push_back(resource_table::topic<schemas::JointStateFrame>("joint_states", {"realtime_stream"}));
  // back() is the row just added, so the handler has to be set before the next push_back.
  t.back().handler = handlers::joint_states::create;
  t.push_back(resource_table::topic<schemas::JointDiagnosticsFrame>("joint_diagnostics", {"realtime_stream"}));
  t.back().handler = handlers::joint_diagnostics::create;
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    // All five fingers name the same two source paths; only the resource path differs.
    t.push_back(resource_table::readable<schemas::FingertipSensorInfo>(fmt::format("fingertip/{}/info", finger),
                                                                       {"fingertip_info_req", "fingertip_info_chunk"}));
  }
  return t;
}

}  // namespace

resource_table::VirtualTable hand2_virtual_resources() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static const auto& table = *new std::vector<resource_table::VirtualResourceSpec>(make_table());
  // Initialization of a local static is thread-safe, so concurrent first calls build the table
  // once.
  return table;
}

}  // namespace kivo_sdk::devices::kivo_hand_2
