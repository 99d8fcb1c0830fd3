// Communication diagnostics of a second-generation hand: the latest snapshot
// that the device's comm-diag poll publishes once a second, and the slot of
// that poll's task. One state per serial number for the whole process; the
// device handle, the poll and the hand's joint-diagnostics topic share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "kivo_client/manager/client_device.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_sdk/tasks/background_task.hpp"

namespace kivo_sdk::devices::kivo_hand_2::state {

struct CommDiagSnapshot {
  // Requests, retries, timeouts of the native link; none for other back-ends.
  std::optional<kivo_client::LinkStatsSnapshot> link_counters;
  // When the last successful read of the diagnostics completed.
  std::optional<std::chrono::steady_clock::time_point> last_good_get;
  stream_stats::DeviceStreamTotals stream_totals;
  // The last value read successfully; kept while later reads fail or are skipped.
  std::optional<kivo_core::schemas::HandCommunicationDiagnostics> diagnostics;
  // Failed reads since the poll started, saturating; never reset.
  std::uint16_t get_failures = 0;
  // Loss between the last two ticks' stream totals, hundredths of a percent.
  std::uint16_t window_loss = 0;
};

class CommDiagState {
 public:
  CommDiagSnapshot read_snapshot() const;
  void write_snapshot(CommDiagSnapshot snapshot);

  // The poll's task slot; its lock is held only to inspect or swap.
  std::unique_lock<std::mutex> lock_task_slot() { return std::unique_lock(task_m_); }
  std::optional<tasks::BackgroundTask>& task_slot() { return task_; }  // under lock_task_slot()

 private:
  mutable std::shared_mutex snapshot_m_;
  CommDiagSnapshot snapshot_;
  std::mutex task_m_;
  std::optional<tasks::BackgroundTask> task_;
};

// The state of a serial number, created when absent.
std::shared_ptr<CommDiagState> comm_diag_state_for(std::string_view sn);
// Removes the state from the map and shuts its poll down (after the locks
// are released).
void remove_comm_diag_state(std::string_view sn);

// Δmissed x 10000 / (Δreceived + Δmissed) with the increases from `before`
// to `after` (a decrease counts as none); 0 when both are 0; at most 65535.
std::uint16_t comm_diag_window_loss(const stream_stats::DeviceStreamTotals& before,
                                    const stream_stats::DeviceStreamTotals& after);

// n + 1, staying at 65535.
constexpr std::uint16_t saturating_increment(std::uint16_t n) noexcept {
  return n == 0xFFFF ? n : static_cast<std::uint16_t>(n + 1);
}

}  // namespace kivo_sdk::devices::kivo_hand_2::state
