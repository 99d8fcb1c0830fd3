// The fault log of a second-generation hand's joints: the error code each
// joint last reported, and the lines written when a joint reports a new fault
// or recovers from one (log target "kivo_sdk::fault_log"). One memory lives
// as long as one joint-diagnostics task, so a new task reports faults that
// are still active again.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::devices::kivo_hand_2::state {

inline constexpr std::string_view kFaultLogTarget = log_target::kFaultLogTarget;
inline constexpr std::size_t kHandJoints = 20;

enum class FaultChange : std::uint8_t { NewFault, Recovery };

struct FaultEvent {
  std::uint8_t joint = 0;
  FaultChange change = FaultChange::NewFault;
  std::uint16_t code = 0;  // the new fault, or the one recovered from
  bool operator==(const FaultEvent&) const = default;
};

class JointFaultMemory {
 public:
  // Takes one frame's entries (those of nodes that are no joint are passed
  // over; of two entries for one joint the later counts) and returns the
  // changes in joint order.
  std::vector<FaultEvent> observe(std::span<const kivo_core::schemas::JointDiagnosticsEntry> entries);

 private:
  struct Seen {
    bool seen = false;
    std::uint16_t code = 0;
  };
  std::array<Seen, kHandJoints> joints_{};
};

struct FaultLine {
  kivo::log::Level level;
  std::string text;
};

// The level the line of one change is written at.
kivo::log::Level fault_level(const FaultEvent& event);

// The line of one change of device `sn`: a recovery at info level; a new
// fault with the catalogue's texts at warning level for a "Warning" entry
// and at error level otherwise, or the unknown-code texts at error level.
FaultLine fault_line(std::string_view sn, const FaultEvent& event);

// Writes the line of each change.
void log_fault_events(std::string_view sn, std::span<const FaultEvent> events);

}  // namespace kivo_sdk::devices::kivo_hand_2::state
