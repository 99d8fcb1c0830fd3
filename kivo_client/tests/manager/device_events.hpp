// Reading the client manager's device events from a test thread.
#pragma once

#include <chrono>
#include <optional>

#include "kivo_client/manager/client_manager.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_client::testing {

// The next event within `limit`, polled from a thread outside any runtime.
inline std::optional<DeviceEvent> next_event(kivo::rt::broadcast::Receiver<DeviceEvent>& rx,
                                             std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  std::optional<DeviceEvent> event;
  kivo_testing::wait_until(
      [&] {
        if (auto r = rx.try_recv(); r.ok()) event = std::move(r).value();
        return event.has_value();
      },
      limit);
  return event;
}

}  // namespace kivo_client::testing
