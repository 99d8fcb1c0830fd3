// The event task: the device's telemetry events, reassembled and reported.
#include <memory>
#include <optional>
#include <string>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/telemetry/device_source.hpp"
#include "tasks.hpp"

namespace kivo_sdk::device_telemetry {

namespace {

namespace rt = kivo::rt;
using kivo_client::stream::RawStream;

// What the probe job found: all three, or nothing.
struct Probed {
  std::uint32_t contract = 0;
  std::unique_ptr<RawStream> stream;
  std::string serial;
};

// Reads the capability before subscribing, so a device that does not answer it gets no
// subscription. The serial is copied out because the task no longer holds the device once probing
// ends.
std::optional<Probed> probe(const device::KivoDevice& device) {
  auto capability = device.get_raw("telemetry/capability");
  if (!capability) return std::nullopt;
  auto contract = kivo_core::codec::decode_postcard<kivo_core::schemas::u32>(*capability);
  if (!contract) return std::nullopt;
  auto stream = device.subscribe_raw("telemetry/events");
  if (!stream) return std::nullopt;
  return Probed{*contract, std::make_unique<RawStream>(std::move(stream).value()), device.client()->serial_number()};
}

}  // namespace

// live is held only for its lifetime: it keeps the task counted until the coroutine is destroyed.
rt::Task<void> event_task(std::shared_ptr<const device::KivoDevice> device, LiveTask live) {
  (void)live;
  // The probe makes synchronous device calls, which would hold up a runtime worker, so it runs on
  // a blocking thread.
  auto job = rt::spawn_blocking([device = std::move(device)]() mutable {
    auto found = probe(*device);
    // Drops the task's reference as soon as probing is done; otherwise the long-running loop below
    // would keep the device handle alive.
    device.reset();
    return found;
  });
  auto joined = co_await job;
  // Covers both a job that failed and a probe that found nothing; either way the task ends
  // quietly.
  if (!joined.ok() || !joined.value()) {
    KIVO_DEBUG(telemetry::kDeviceTarget, "[telemetry] 设备无埋点能力或订阅失败, 本层停用");
    co_return;
  }
  Probed probed = std::move(*std::move(joined).value());
  KIVO_DEBUG(telemetry::kDeviceTarget, "[telemetry] 设备埋点已挂载 contract=v{} 上报={}", probed.contract,
             telemetry::reporting_enabled() ? "云端" : "关闭, 事件只进日志");
  telemetry::EventStream events(std::move(probed.serial));
  for (;;) {
    auto got = co_await probed.stream->recv();
    if (got.ok()) {
      events.on_packet(*got.value());
      continue;
    }
    // Lagging loses packets but not the stream: the skipped count is passed on and reading
    // continues. Any other error ends the stream and the task.
    if (const auto* lag = got.error().get_if<kivo_client::ClientError::Lagged>()) {
      events.on_lag(lag->skipped);
      continue;
    }
    events.on_end();
    co_return;
  }
}

}  // namespace kivo_sdk::device_telemetry
