// Device sharing through the device bridge: every natively connected, shared
// device gets a bridge on the process's shared Zenoh session. The bridge's
// autostart task starts it, waits for the manager's stop and then stops the
// bridge and waits for its end.
#include <memory>
#include <string>
#include <utility>

#include "kivo_client/bridge/device_bridge.hpp"
#include "kivo_client/runtimes/runtimes.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/watch.hpp"
#include "kivo_sdk/manager/device_sharing.hpp"

namespace kivo_sdk::manager {

namespace {

namespace rt = kivo::rt;
using kivo_client::bridge::DeviceBridge;

constexpr std::string_view kSharingLogTarget = "kivo_sdk::manager";

using SpawnResult = kivo::Result<DeviceBridge, std::string>;

rt::Task<void> autostart(std::string alias, kivo_client::SharedDevice device, rt::watch::Receiver<bool> stop) {
  auto spawning = rt::spawn(DeviceBridge::spawn(std::move(device)));
  auto stopped = stop.changed();
  auto first = co_await rt::select_biased(spawning, stopped);
  if (first.index() == 1) {
    // Stopped before the bridge was up: abandoning the start gives it up.
    spawning.abort();
    auto abandoned = co_await spawning;
    if (abandoned.ok() && abandoned.value().ok()) {
      auto late = std::move(abandoned).value().value();
      late.shutdown.stop();
      auto ended = co_await late.task;
      (void)ended;
    }
    co_return;
  }
  auto spawned = std::get<0>(std::move(first));
  if (!spawned.ok()) {
    KIVO_WARN(kSharingLogTarget, "Failed to start DeviceBridge for '{}': {}", alias, spawned.error().message);
    co_return;
  }
  SpawnResult result = std::move(spawned).value();
  if (!result.ok()) {
    KIVO_WARN(kSharingLogTarget, "Failed to start DeviceBridge for '{}': {}", alias, result.error());
    co_return;
  }
  auto bridge = std::move(result).value();
  while (!stop.borrow()) {
    auto changed = stop.changed();
    auto more = co_await changed;
    if (!more.ok()) break;  // the manager let go of the bridge
  }
  bridge.shutdown.stop();
  auto ended = co_await bridge.task;
  (void)ended;
}

class BridgeSharing final : public DeviceSharing {
 public:
  std::optional<NodeTokenStart> start_node_token(const kivo_client::SharedDevice&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<BridgeStart> start_bridge(const std::string& alias, const kivo_client::SharedDevice& device) override {
    auto runtime = kivo_client::bridge_runtime();
    if (!runtime.ok()) {
      KIVO_WARN(kSharingLogTarget, "Failed to start DeviceBridge for '{}': {}", alias, runtime.error());
      return std::nullopt;
    }
    auto [tx, rx] = rt::watch::channel<bool>(false);
    auto stop = std::make_shared<rt::watch::Sender<bool>>(std::move(tx));
    const rt::Handle handle = runtime.value()->handle();
    auto task = handle.spawn(autostart(alias, device, std::move(rx)));
    return BridgeStart{handle, std::move(task), [stop] { stop->send_replace(true); }};
  }
  std::optional<TaskHandle> start_bridge_watcher(const std::string&, const std::string&, std::uint32_t,
                                                 std::uint64_t) override {
    return std::nullopt;
  }
  std::optional<TaskHandle> start_disconnect_watcher(const std::string&, const std::string&,
                                                     const kivo_client::SharedDevice&) override {
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<DeviceSharing> bridge_device_sharing() {
  static const auto sharing = std::make_shared<BridgeSharing>();
  return sharing;
}

}  // namespace kivo_sdk::manager
