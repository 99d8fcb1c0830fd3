/*
 * Starts a device's background telemetry tasks and counts those still alive. Each task is handed
 * its own LiveTask, so the count follows the lifetime of that object and needs no call at the
 * task's end. Without a current telemetry state nothing is started.
 */
#include "kivo_sdk/device_telemetry/device_tasks.hpp"

#include <atomic>

#include "kivo_sdk/device/client_requests.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/device_telemetry/mtbf_frames.hpp"
#include "kivo_sdk/telemetry/context.hpp"
#include "kivo_sdk/telemetry/state.hpp"
#include "tasks.hpp"

namespace kivo_sdk::device_telemetry {

namespace {

std::atomic<std::size_t> g_running{0};

}  // namespace

LiveTask::LiveTask() { g_running.fetch_add(1, std::memory_order_relaxed); }
LiveTask::~LiveTask() {
  if (counted_) g_running.fetch_sub(1, std::memory_order_acq_rel);
}

std::size_t running_tasks() noexcept { return g_running.load(std::memory_order_acquire); }

void start(const std::shared_ptr<const device::KivoDevice>& device) {
  if (telemetry::TelemetryState::current() == nullptr) return;
  const auto& client = device->client();
  // The fault-code task needs both a known code domain and the hms_codes resource; the event task
  // starts regardless.
  if (const auto domain = error_code_domain(device->device_class()); domain && device->resource_info("hms_codes")) {
    const auto ctx = telemetry::context::device_context(client->serial_number());
    // Taken now, so the task keeps this connection's number; 0 means no context was found.
    const std::uint64_t n = ctx ? ctx->connection_number : 0;
    (void)device::spawn_on_runtime(*client, mtbf_task(device, n, *domain, LiveTask()));
  }
  (void)device::spawn_on_runtime(*client, event_task(device, LiveTask()));
}

}  // namespace kivo_sdk::device_telemetry
