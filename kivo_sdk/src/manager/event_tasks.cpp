/*
 * Two coroutines read the device client's event broadcast and act on disconnects. The first waits
 * for one alias to drop and then runs a cleanup once; the second runs for as long as the broadcast
 * is open and passes each close on to telemetry. Both hand the actual work to a blocking thread
 * and await it, so the runtime's own threads are not held up.
 */
#include "event_tasks.hpp"

#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::manager {

kivo::rt::Task<void> disconnect_cleanup_task(std::string alias, kivo::rt::broadcast::Receiver<DeviceEvent> events,
                                             std::function<void(DisconnectReason)> cleanup) {
  DisconnectReason reason = DisconnectReason::UserInitiated;
  for (;;) {
    auto got = co_await events.recv();
    if (!got.ok()) co_return;
    const auto* ev = std::get_if<DeviceEvent::Disconnected>(&got.value().v);
    // Every receiver sees the events of all devices, so those of other aliases are skipped.
    if (ev == nullptr || ev->alias != alias) continue;
    // A requested disconnect goes through SdkManager::disconnect, which removes the state itself.
    if (ev->reason == DisconnectReason::UserInitiated) co_return;
    reason = ev->reason;
    break;
  }
  KIVO_INFO(log_target::kManagerTarget, "[{}] Disconnect event ({}), cleaning up SDK state", alias,
            kivo_client::to_string(reason));
  // The cleanup takes mutexes and may wait up to two seconds for a bridge to stop.
  auto job = kivo::rt::spawn_blocking([cleanup = std::move(cleanup), reason] { cleanup(reason); });
  auto done = co_await job;
  (void)done;
}

kivo::rt::Task<void> connection_telemetry_task(kivo::rt::broadcast::Receiver<DeviceEvent> events,
                                               std::shared_ptr<ManagerTelemetry> telemetry) {
  for (;;) {
    auto got = co_await events.recv();
    if (!got.ok()) {
      if (got.error().is_closed()) {
        KIVO_DEBUG(log_target::kManagerTarget, "Telemetry: DeviceEvent 广播已关闭，连接埋点任务退出");
        co_return;
      }
      KIVO_WARN(log_target::kManagerTarget,
                "Telemetry: DeviceEvent 广播积压，丢弃 {} 条事件（连接埋点会少计，任务继续）", got.error().skipped);
      // Lagging loses only the skipped events; the receiver stays usable.
      continue;
    }
    const auto* ev = std::get_if<DeviceEvent::Disconnected>(&got.value().v);
    if (ev == nullptr) continue;
    // Awaiting the job before the next recv keeps the reports in event order.
    auto job = kivo::rt::spawn_blocking([telemetry, sn = ev->serial_number, kind = disconnect_kind(ev->reason)] {
      telemetry->report_disconnect(sn, kind);
    });
    auto done = co_await job;
    (void)done;
  }
}

}  // namespace kivo_sdk::manager
