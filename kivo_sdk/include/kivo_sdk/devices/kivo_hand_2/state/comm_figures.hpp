// The communication figures of a second-generation hand that its
// "joint_diagnostics" topic carries: the summary of the whole link, and the
// response rate and timeout total of one bus node. Both read the device's
// latest comm-diag snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/comm_diag_state.hpp"

namespace kivo_sdk::devices::kivo_hand_2::state {

// Counters saturate at their field's width. age_ms is the age of the last
// good read, at most 65534; 65535 when there is none, when it lies after
// `now`, or when no diagnostics were read. Finger i's fifth node is its
// tactile board: bit i of the online mask and entry i of the tactile figures.
kivo_core::schemas::Hand2CommSummary comm_summary(const CommDiagSnapshot& stats,
                                                  std::chrono::steady_clock::time_point now);

// Node n (1 to 25) is slot (n - 1) % 5 of finger (n - 1) / 5: its response
// rate in percent and its timeout total; none for another id or without
// diagnostics.
std::optional<std::pair<std::uint8_t, std::uint32_t>> node_comm_figures(const CommDiagSnapshot& stats,
                                                                        std::uint16_t node_id);

}  // namespace kivo_sdk::devices::kivo_hand_2::state
