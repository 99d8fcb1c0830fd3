/*
 * Turns the error codes of successive diagnostics frames into log lines, one for each change. The
 * memory compares a frame with the last code it saw for each joint and returns events; these are
 * then given a level, formatted and written. Because of this state, frames must be passed in the
 * order they arrive.
 */
#include "kivo_sdk/devices/kivo_hand_2/state/fault_log.hpp"

#include <fmt/format.h>

#include <optional>

#include "kivo_core/faults.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/node_names.hpp"

namespace kivo_sdk::devices::kivo_hand_2::state {

std::vector<FaultEvent> JointFaultMemory::observe(std::span<const kivo_core::schemas::JointDiagnosticsEntry> entries) {
  // Indexed by joint. An entry whose node is not a joint is dropped, and if a joint appears twice
  // the later entry wins.
  std::array<std::optional<std::uint16_t>, kHandJoints> present{};
  for (const auto& e : entries) {
    if (const auto joint = joint_index_of_node(e.nid)) present[*joint] = e.error_code_current;
  }
  std::vector<FaultEvent> events;
  for (std::uint8_t j = 0; j < kHandJoints; ++j) {
    // A joint missing from this frame keeps its remembered code, so a gap is not mistaken for a
    // recovery.
    if (!present[j]) continue;
    const std::uint16_t code = *present[j];
    const Seen before = joints_[j];
    joints_[j] = Seen{true, code};
    // The codes 0, 5, 5, 7, 0 in turn give NewFault 5, NewFault 7 and Recovery 7. A change from
    // one fault to another reports no recovery for the first.
    if (before.seen && before.code != 0) {
      if (code == 0) {
        // Carries the old code, because the current one is 0 and would not tell which fault ended.
        events.push_back({j, FaultChange::Recovery, before.code});
      } else if (code != before.code) {
        events.push_back({j, FaultChange::NewFault, code});
      }
    } else if (code != 0) {
      events.push_back({j, FaultChange::NewFault, code});
    }
  }
  return events;
}

kivo::log::Level fault_level(const FaultEvent& event) {
  if (event.change == FaultChange::Recovery) return kivo::log::Level::Info;
  const auto* info = kivo_core::joint_fault_info(event.code);
  // Only a known code with severity "Warning" is lowered to Warn; an unknown code is logged as an
  // error.
  return info != nullptr && info->severity == "Warning" ? kivo::log::Level::Warn : kivo::log::Level::Error;
}

FaultLine fault_line(std::string_view sn, const FaultEvent& event) {
  const auto level = fault_level(event);
  const std::string joint = joint_fault_label(event.joint);
  if (event.change == FaultChange::Recovery) {
    return {level, fmt::format("{} {} recovered error=0x{:04X}({})", sn, joint, event.code,
                               kivo_core::joint_fault_name(event.code))};
  }
  const auto* info = kivo_core::joint_fault_info(event.code);
  // An unknown code has no record to read from, so fixed texts fill the same fields and the line
  // keeps its shape.
  if (info == nullptr) {
    return {level,
            fmt::format("{} {} error=0x{:04X}(Unknown) desc=Unknown device fault code cause=Cause information is "
                        "unavailable resolution=Check the device error-code reference or contact technical support "
                        "with this code clear_policy=Unknown",
                        sn, joint, event.code)};
  }
  return {level, fmt::format("{} {} error=0x{:04X}({}) desc={} cause={} resolution={} clear_policy={}", sn, joint,
                             event.code, info->name, info->desc, info->cause, info->resolution, info->clear_policy)};
}

void log_fault_events(std::string_view sn, std::span<const FaultEvent> events) {
  for (const auto& e : events) {
    // Each line is gated on its own level: at log level "error" the faults
    // written at error level still appear.
    if (!kivo::log::enabled(fault_level(e))) continue;
    const auto line = fault_line(sn, e);
    KIVO_LOG(line.level, kFaultLogTarget, "{}", line.text);
  }
}

}  // namespace kivo_sdk::devices::kivo_hand_2::state
