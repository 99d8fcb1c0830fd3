// The device-log state of one serial number, shared by every device handle
// of that serial number for the whole process, so that it survives
// reconnections: where raw log frames are saved, the decoding table loaded
// from the firmware's ELF file, the log hub (a replay list of the latest
// decoded entries and a broadcast channel of new ones) and the slot of the
// device-log loader's task.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_rt/broadcast.hpp"
#include "kivo_sdk/log_decoder/format_table.hpp"
#include "kivo_sdk/log_decoder/record_decoder.hpp"
#include "kivo_sdk/tasks/background_task.hpp"

namespace kivo_sdk::device {

using log_decoder::DeviceLogEntry;

inline constexpr std::size_t kLogReplayCapacity = 128;
inline constexpr std::size_t kLogBroadcastCapacity = 256;

// The decoding table, once an ELF file was loaded; kept across loader runs.
struct LogDecoderSlot {
  std::mutex m;
  std::optional<log_decoder::FormatTable> table;
};

class DeviceLogState {
 public:
  // Raw logs go to ".kivo/logs" under the home directory ("." without one).
  DeviceLogState();

  const std::filesystem::path& raw_log_dir() const noexcept { return raw_log_dir_; }
  bool raw_log_enabled() const noexcept { return raw_log_enabled_; }
  const std::shared_ptr<LogDecoderSlot>& decoder() const noexcept { return decoder_; }

  // Empties the replay list.
  void reset();
  // Appends to the replay list (dropping the oldest at 128 entries) and
  // broadcasts; the number of live receivers it reached.
  std::size_t publish_entry(DeviceLogEntry entry);
  std::vector<DeviceLogEntry> replay() const;
  // A listener: the replay list as it is now, and a receiver of every entry
  // published after it.
  std::pair<std::vector<DeviceLogEntry>, kivo::rt::broadcast::Receiver<DeviceLogEntry>> listen() const;

  // The loader's task slot; its lock is held only to inspect or swap.
  std::unique_lock<std::mutex> lock_loader_slot() { return std::unique_lock(loader_m_); }
  std::optional<tasks::BackgroundTask>& loader_slot() { return loader_; }  // under lock_loader_slot()

 private:
  std::filesystem::path raw_log_dir_;
  bool raw_log_enabled_ = true;
  std::shared_ptr<LogDecoderSlot> decoder_ = std::make_shared<LogDecoderSlot>();

  mutable std::mutex hub_m_;
  std::vector<DeviceLogEntry> replay_;  // oldest first
  kivo::rt::broadcast::Sender<DeviceLogEntry> broadcast_;

  std::mutex loader_m_;
  std::optional<tasks::BackgroundTask> loader_;
};

// The state of a serial number from the process-wide map, created when absent.
std::shared_ptr<DeviceLogState> device_log_state_for(std::string_view sn);
// Takes the loader out of the serial number's state (the state stays) and
// shuts it down.
void stop_log_loader_for_serial(std::string_view sn);

// On device removal: stops and forgets the background tasks kept for the
// serial number, the device-log loader and the comm-diag poll.
void stop_device_background_tasks(std::string_view sn);

}  // namespace kivo_sdk::device
