/*
 * Keeps one shared communication state for each serial number in a process-wide map, and computes
 * the loss over a window from two sets of stream totals. Snapshots go in and out as whole values
 * under a lock, so a reader never sees one half written. Removal takes the entry out first and
 * then stops its background task.
 */
#include "kivo_sdk/devices/kivo_hand_2/state/comm_diag_state.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace kivo_sdk::devices::kivo_hand_2::state {

namespace {

struct StateMap {
  std::mutex m;
  // std::less<> lets find take a string_view without building a string. The mutex m guards this
  // map, not the states it points to.
  std::map<std::string, std::shared_ptr<CommDiagState>, std::less<>> states;
};

StateMap& state_map() {
  static StateMap* map = new StateMap;  // outlives every device
  return *map;
}

}  // namespace

CommDiagSnapshot CommDiagState::read_snapshot() const {
  std::shared_lock l(snapshot_m_);
  return snapshot_;
}

void CommDiagState::write_snapshot(CommDiagSnapshot snapshot) {
  std::unique_lock l(snapshot_m_);
  snapshot_ = std::move(snapshot);
}

std::shared_ptr<CommDiagState> comm_diag_state_for(std::string_view sn) {
  auto& map = state_map();
  std::lock_guard l(map.m);
  auto it = map.states.find(sn);
  if (it == map.states.end()) it = map.states.emplace(std::string(sn), std::make_shared<CommDiagState>()).first;
  return it->second;
}

void remove_comm_diag_state(std::string_view sn) {
  // Keeps the state alive after the erase; other holders of the pointer may go on using it.
  std::shared_ptr<CommDiagState> state;
  {
    auto& map = state_map();
    std::lock_guard l(map.m);
    auto it = map.states.find(sn);
    if (it == map.states.end()) return;
    state = std::move(it->second);
    map.states.erase(it);
  }
  // Swapped out under the slot lock and shut down after both locks are released, so a slow
  // shutdown holds up neither the map nor the slot.
  std::optional<tasks::BackgroundTask> task;
  {
    auto l = state->lock_task_slot();
    task.swap(state->task_slot());
  }
  if (task) tasks::BackgroundTask::shutdown(std::move(*task));
}

// Loss in hundredths of a percent, from 0 to 10000: 5 missed and 95 received give 5 * 10000 / 100
// = 500, which is 5.00 %.
std::uint16_t comm_diag_window_loss(const stream_stats::DeviceStreamTotals& before,
                                    const stream_stats::DeviceStreamTotals& after) {
  // A total that went backwards, as after a reset, counts as 0 instead of wrapping to a huge
  // difference.
  const std::uint64_t missed = after.missed > before.missed ? after.missed - before.missed : 0;
  const std::uint64_t received = after.received > before.received ? after.received - before.received : 0;
  // Avoids a division by zero in a window without traffic.
  if (missed == 0 && received == 0) return 0;
  // Both deltas are below 2^64 / 10000 in practice; compute wide anyway.
  const unsigned __int128 loss =
      static_cast<unsigned __int128>(missed) * 10000u / (static_cast<unsigned __int128>(missed) + received);
  return static_cast<std::uint16_t>(std::min<unsigned __int128>(loss, 0xFFFF));
}

}  // namespace kivo_sdk::devices::kivo_hand_2::state
