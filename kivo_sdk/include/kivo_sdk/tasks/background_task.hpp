// BackgroundTask: the handle of a long-running task that the SDK starts for
// a device on its own (the device-log loader, the comm-diag poll). The handle
// lives in shared per-device state, so that a reconnection of the same device
// finds it and can replace it.
//
// Shutdown raises the task's cancellation signal and waits at most two
// seconds for it to end; then it gives up and aborts it. Called from a thread
// that drives a current-thread runtime it never blocks: it aborts at once.
// Log target "kivo_sdk::background_task".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "kivo_client/manager/client_device.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::tasks {

inline constexpr std::string_view kBackgroundTaskTarget = log_target::kBackgroundTaskTarget;
inline constexpr std::chrono::seconds kShutdownLimit{2};

class BackgroundTask {
 public:
  // `label` names the task's device in the log lines (its registered name);
  // `owner`, when given, is the client device the task works for.
  BackgroundTask(kivo::rt::Handle runtime, std::string label, kivo::rt::CancellationToken cancel,
                 kivo::rt::JoinHandle<void> join, std::shared_ptr<const kivo_client::ClientDevice> owner = nullptr);
  BackgroundTask(BackgroundTask&&) noexcept = default;
  BackgroundTask& operator=(BackgroundTask&&) noexcept = default;

  const std::string& label() const noexcept { return label_; }
  bool is_finished() const noexcept { return join_.is_finished(); }
  // Not finished, and working for exactly this client device (a task of an
  // earlier connection of the same device does not count).
  bool is_running_for(const kivo_client::ClientDevice& device) const noexcept;

  // Cancels and waits (see above); returns when the task has ended or the
  // wait gave up.
  static void shutdown(BackgroundTask task);

 private:
  kivo::rt::Handle runtime_;
  std::string label_;
  kivo::rt::CancellationToken cancel_;
  kivo::rt::JoinHandle<void> join_;
  std::shared_ptr<const kivo_client::ClientDevice> owner_;
};

}  // namespace kivo_sdk::tasks
