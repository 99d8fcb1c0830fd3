// The two device telemetry tasks, started by device_telemetry::start.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kivo_rt/task.hpp"

namespace kivo_sdk::device {
class KivoDevice;
}

namespace kivo_sdk::device_telemetry {

// Counts a task from its spawn until its frame is gone (ended, or dropped
// unpolled by a runtime that shuts down).
class LiveTask {
 public:
  LiveTask();
  LiveTask(LiveTask&& o) noexcept : counted_(o.counted_) { o.counted_ = false; }
  LiveTask& operator=(LiveTask&&) = delete;
  ~LiveTask();

 private:
  bool counted_ = true;
};

kivo::rt::Task<void> mtbf_task(std::shared_ptr<const device::KivoDevice> device, std::uint64_t connection_number,
                               std::uint8_t domain, LiveTask live);
kivo::rt::Task<void> event_task(std::shared_ptr<const device::KivoDevice> device, LiveTask live);

}  // namespace kivo_sdk::device_telemetry
