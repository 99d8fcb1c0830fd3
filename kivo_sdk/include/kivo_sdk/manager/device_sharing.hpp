// Sharing a device with other processes: the device bridge of a natively
// connected device, the @node token, the bridge watcher and the
// disconnect-only watcher of a Zenoh device. The manager keeps the task
// handles per alias; an implementation only starts the tasks. The manager's
// default is bridge_device_sharing(); tests pass no_device_sharing() or a
// fake of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kivo_client/manager/client_manager.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_sdk::manager {

class SdkManager;

// A started task; dropping the handle detaches it, abort() cancels it.
using TaskHandle = kivo::rt::JoinHandle<void>;

struct NodeTokenStart {
  TaskHandle task;
  kivo::rt::oneshot::Receiver<std::uint32_t> priority;  // the token's priority, once declared
};

struct BridgeStart {
  kivo::rt::Handle runtime;        // where the bridge task runs
  TaskHandle task;                 // ends after shutdown() was called
  std::function<void()> shutdown;  // asks the bridge to stop
};

// What a watcher works on: the registered device and the manager that
// disconnects and reconnects it when its bridge goes down.
struct WatchedDevice {
  std::string alias;
  std::string serial_number;  // as registered
  kivo_client::SharedDevice device;
  std::weak_ptr<SdkManager> manager;
};

class DeviceSharing {
 public:
  virtual ~DeviceSharing() = default;
  // The @node token of the device whose Zenoh key segment is `key`; none when
  // tokens are not declared.
  virtual std::optional<NodeTokenStart> start_node_token(const kivo_client::SharedDevice& device,
                                                         const std::string& key) = 0;
  // The bridge of a natively connected, shared device; none: no bridge.
  virtual std::optional<BridgeStart> start_bridge(const std::string& alias,
                                                  const kivo_client::SharedDevice& device) = 0;
  // Watches the bridge of a Zenoh device that another process owns and takes
  // the device over when that bridge goes down.
  virtual std::optional<TaskHandle> start_bridge_watcher(const WatchedDevice& watched, std::uint32_t priority,
                                                         std::uint64_t liveness_timeout_ms) = 0;
  // Only notices the loss of an attached Zenoh device.
  virtual std::optional<TaskHandle> start_disconnect_watcher(const WatchedDevice& watched) = 0;
};

// Starts nothing and logs nothing.
std::shared_ptr<DeviceSharing> no_device_sharing();
// The real sharing on the process's shared Zenoh session: the bridge and
// @node token of a natively connected device, the @node token and bridge
// watcher (with the takeover) or the disconnect-only watcher of a Zenoh
// device.
std::shared_ptr<DeviceSharing> bridge_device_sharing();

}  // namespace kivo_sdk::manager
