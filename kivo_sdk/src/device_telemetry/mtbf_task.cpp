// The MTBF task: the device's fault-code frames into its MTBF state.
#include <memory>
#include <string>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/device_telemetry/mtbf_frames.hpp"
#include "kivo_sdk/telemetry/device_source.hpp"
#include "kivo_sdk/telemetry/mtbf.hpp"
#include "tasks.hpp"

namespace kivo_sdk::device_telemetry {

namespace {

namespace rt = kivo::rt;
using kivo_client::stream::RawStream;

// What the attach job gives the task (the stream by pointer: the job's
// result is assigned).
struct Attached {
  kivo::Result<std::unique_ptr<RawStream>, SdkError> stream;
  std::string serial;
};

std::string join_error_text(const rt::JoinError& e) {
  return e.is_cancelled() ? std::string("task was cancelled") : "task panicked: " + e.message;
}

}  // namespace

rt::Task<void> mtbf_task(std::shared_ptr<const device::KivoDevice> device, std::uint64_t n, std::uint8_t domain,
                         LiveTask live) {
  (void)live;
  // The subscription waits on the device: off the workers. The task keeps
  // only the stream, not the device handle.
  auto job = rt::spawn_blocking([device = std::move(device)]() mutable {
    Attached a{
        device->subscribe_raw("hms_codes").map([](RawStream s) { return std::make_unique<RawStream>(std::move(s)); }),
        device->client()->serial_number()};
    device.reset();
    return a;
  });
  auto joined = co_await job;
  if (!joined.ok()) {
    KIVO_DEBUG(telemetry::kDeviceTarget, "[telemetry] MTBF 挂载任务启动失败: {}", join_error_text(joined.error()));
    co_return;
  }
  Attached attached = std::move(joined).value();
  if (!attached.stream.ok()) {
    KIVO_DEBUG(telemetry::kDeviceTarget, "[telemetry] hms_codes 订阅失败, MTBF 停用: {}",
               attached.stream.error().to_string());
    co_return;
  }
  const std::string& serial = attached.serial;
  if (!telemetry::session_live(serial, n)) co_return;
  telemetry::mtbf::attach(serial, n, domain);
  if (!telemetry::session_live(serial, n)) {
    // Closed meanwhile: a state made now would outlive the close report.
    telemetry::mtbf::detach(serial, n);
    co_return;
  }
  RawStream& stream = *attached.stream.value();
  for (;;) {
    auto got = co_await stream.recv();
    if (got.ok()) {
      (void)on_hms_codes(serial, n, domain, *got.value());
      continue;
    }
    if (const auto* lag = got.error().get_if<kivo_client::ClientError::Lagged>()) {
      KIVO_WARN(telemetry::kDeviceTarget, "[telemetry] hms_codes 流落后丢 {} 帧, MTBF 继续收", lag->skipped);
      continue;
    }
    // The state stays for the disconnect report.
    co_return;
  }
}

}  // namespace kivo_sdk::device_telemetry
