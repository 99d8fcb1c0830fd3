// Follows the alive token of one device's bridge: reports the bridge down when
// the token goes away and up when it is present (a token already there when
// the watcher starts counts as an arrival). The callbacks receive the device
// segment of the key (the serial number as the key writes it) and run on the
// watcher task, one at a time in sample order. Log target
// "kivo_client::zenoh::watcher".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_zenoh/session.hpp"

namespace kivo_client::bridge {

class BridgeWatcher {
 public:
  using Callback = std::function<void(const std::string& device)>;

  // Declares the liveliness subscriber (with history) on the device's alive
  // key and starts the watcher task on the current runtime. The task ends when
  // the subscriber's samples end (its session closed) or when it is aborted.
  // Error: the declaration's error text.
  static kivo::Result<kivo::rt::JoinHandle<void>, std::string> start(std::shared_ptr<kivo::zenoh::Session> session,
                                                                     std::string_view serial_number,
                                                                     std::shared_ptr<Callback> on_down,
                                                                     std::shared_ptr<Callback> on_up = nullptr);
};

}  // namespace kivo_client::bridge
