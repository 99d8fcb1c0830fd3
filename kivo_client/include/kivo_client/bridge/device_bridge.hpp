// The device bridge: shares a device that this process reaches over its native
// link with the other processes on Zenoh, under the key space "kivo/<sn>/".
// Other processes read resources with queries, subscribe to the device's
// topics through the bridge's publishers, read the capability pages on
// "kivo/<sn>/@capability", watch the liveliness token "kivo/<sn>/@alive" and
// read "online" / "offline" on "kivo/<sn>/@status". A query that carries a
// payload (a remote write) is refused, and the bridge declares no subscriber
// on the device's keys: this process stays the device's only writer.
//
// Stopping: set the shutdown signal to 1 and await `task`; the main bridge task
// ends after every forwarder and the query task have ended, the token is gone
// and "offline" is put. Log target "kivo_client::zenoh::bridge".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/bridge/shutdown_signal.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_zenoh/session.hpp"

namespace kivo_client::bridge {

inline constexpr std::string_view kBridgeLogTarget = log_target::kBridge;

using SharedSession = std::shared_ptr<kivo::zenoh::Session>;

// A started bridge, as its owner holds it.
struct DeviceBridge {
  std::string serial;               // the key segment of the device's serial number
  ShutdownSignal shutdown;          // stop() asks the bridge to stop
  kivo::rt::JoinHandle<void> task;  // the main bridge task; ends last

  // Opens (or reuses) the process's shared Zenoh session, takes the capability
  // snapshot on the bridge runtime's blocking pool and runs the start on the
  // bridge runtime. Errors are texts for the owner's log line.
  static kivo::rt::Task<kivo::Result<DeviceBridge, std::string>> spawn(SharedDevice device);
  // The same on a session the caller provides.
  static kivo::rt::Task<kivo::Result<DeviceBridge, std::string>> spawn_on(SharedDevice device, SharedSession session);

  // The device's capability as the JSON summary; empty when it cannot be encoded.
  static std::vector<std::uint8_t> take_snapshot(const ClientDevice& device);

  // start(), given up when `cancel` completes first (sent or its sender
  // dropped): the unfinished start is dropped, which undeclares what it
  // declared and stops the tasks it launched, and the result is the Device
  // error "Bridge startup cancelled".
  static kivo::rt::Task<kivo::Result<DeviceBridge, BridgeError>> run(std::vector<std::uint8_t> snapshot,
                                                                     SharedDevice device, SharedSession session,
                                                                     kivo::rt::oneshot::Receiver<kivo::Unit> cancel);

  // Declares the queryables, publishers, matching listeners and the alive
  // token, launches the query task and the main bridge task on the current
  // runtime and waits for the main task's readiness report. One start at a
  // time in the process.
  static kivo::rt::Task<kivo::Result<DeviceBridge, BridgeError>> start(std::vector<std::uint8_t> snapshot,
                                                                       SharedDevice device, SharedSession session);
};

}  // namespace kivo_client::bridge
