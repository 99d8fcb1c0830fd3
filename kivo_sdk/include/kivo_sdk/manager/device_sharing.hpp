// Sharing a device with other processes: the device bridge of a natively
// connected device, the @node token, the bridge watcher and the
// disconnect-only watcher of a Zenoh device. The manager keeps the task
// handles per alias; an implementation only starts the tasks. The default
// shares nothing.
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

class DeviceSharing {
 public:
  virtual ~DeviceSharing() = default;
  // The @node token of the device whose Zenoh key segment is `key`; none when
  // tokens are not declared.
  virtual std::optional<NodeTokenStart> start_node_token(const kivo_client::SharedDevice& device,
                                                         const std::string& key) = 0;
  // The bridge of a natively connected, shared device; none: no bridge.
  virtual std::optional<BridgeStart> start_bridge(const std::string& alias, const kivo_client::SharedDevice& device) = 0;
  // Watches the bridge of a Zenoh device that another process owns.
  virtual std::optional<TaskHandle> start_bridge_watcher(const std::string& alias, const std::string& serial_number,
                                                         std::uint32_t priority,
                                                         std::uint64_t liveness_timeout_ms) = 0;
  // Only notices the loss of an attached Zenoh device.
  virtual std::optional<TaskHandle> start_disconnect_watcher(const std::string& alias,
                                                             const std::string& serial_number,
                                                             const kivo_client::SharedDevice& device) = 0;
};

// Starts nothing and logs nothing.
std::shared_ptr<DeviceSharing> no_device_sharing();

}  // namespace kivo_sdk::manager
