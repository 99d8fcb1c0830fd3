/*
 * Keeps the log entries of each device for replay and passes new ones on to live listeners. The
 * states sit in a process-wide map by serial number and are created on first request. Publishing
 * and subscribing share one lock, which keeps the stored entries and the live stream consistent.
 */
#include "kivo_sdk/device/device_log_state.hpp"

#include <map>
#include <string>

#include "kivo_sdk/devices/kivo_hand_2/state/comm_diag_state.hpp"
#include "kivo_sdk/log/log_paths.hpp"

namespace kivo_sdk::device {

namespace {

struct StateMap {
  std::mutex m;
  std::map<std::string, std::shared_ptr<DeviceLogState>, std::less<>> states;
};

StateMap& state_map() {
  static StateMap* map = new StateMap;  // outlives every device
  return *map;
}

}  // namespace

// Without a home directory the log path is relative to the working directory: ./.kivo/logs.
DeviceLogState::DeviceLogState()
    : raw_log_dir_(log::home_directory().value_or(std::filesystem::path(".")) / ".kivo" / "logs"),
      broadcast_(kivo::rt::broadcast::channel<DeviceLogEntry>(kLogBroadcastCapacity).first) {}

void DeviceLogState::reset() {
  std::lock_guard l(hub_m_);
  replay_.clear();
}

std::size_t DeviceLogState::publish_entry(DeviceLogEntry entry) {
  std::lock_guard l(hub_m_);
  // Drops the oldest entry before adding one, so the replay stays within its capacity.
  if (replay_.size() >= kLogReplayCapacity) replay_.erase(replay_.begin());
  replay_.push_back(entry);
  auto sent = broadcast_.send(std::move(entry));
  // A failed send counts as zero receivers; the entry stays in the replay.
  return sent.ok() ? sent.value() : 0;
}

std::vector<DeviceLogEntry> DeviceLogState::replay() const {
  std::lock_guard l(hub_m_);
  return replay_;
}

// Copies the replay and subscribes under the lock that publish_entry takes, so an entry is either
// in the copy or reaches the receiver, with no gap or double between them.
std::pair<std::vector<DeviceLogEntry>, kivo::rt::broadcast::Receiver<DeviceLogEntry>> DeviceLogState::listen() const {
  std::lock_guard l(hub_m_);
  return {replay_, broadcast_.subscribe()};
}

std::shared_ptr<DeviceLogState> device_log_state_for(std::string_view sn) {
  auto& map = state_map();
  std::lock_guard l(map.m);
  auto it = map.states.find(sn);
  if (it == map.states.end()) it = map.states.emplace(std::string(sn), std::make_shared<DeviceLogState>()).first;
  return it->second;
}

void stop_log_loader_for_serial(std::string_view sn) {
  std::shared_ptr<DeviceLogState> state;
  {
    auto& map = state_map();
    std::lock_guard l(map.m);
    auto it = map.states.find(sn);
    if (it == map.states.end()) return;
    // Holding a reference of its own lets the function release the map before it takes the loader
    // lock and shuts the task down.
    state = it->second;
  }
  std::optional<tasks::BackgroundTask> task;
  {
    auto l = state->lock_loader_slot();
    task.swap(state->loader_slot());
  }
  if (task) tasks::BackgroundTask::shutdown(std::move(*task));
}

void stop_device_background_tasks(std::string_view sn) {
  stop_log_loader_for_serial(sn);
  devices::kivo_hand_2::state::remove_comm_diag_state(sn);
}

}  // namespace kivo_sdk::device
