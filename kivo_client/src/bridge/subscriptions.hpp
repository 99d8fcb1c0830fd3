// The main task of a device bridge: "@status", the device streams that remote
// subscribers want, and the exit order of the whole bridge.
// Log target "kivo_client::zenoh::bridge::subscriptions".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/bridge/shutdown_signal.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_zenoh/session.hpp"

namespace kivo_client::bridge::subscriptions {

inline constexpr std::chrono::milliseconds kInitialBackoff{100};
inline constexpr std::chrono::milliseconds kMaxBackoff{5000};

// The back-off after one more failure: doubled, at most kMaxBackoff.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current);

// Whether a failed subscribe is worth retrying (the device or link may
// recover) rather than held until the remote side changes.
bool is_retried(const ClientError& error);

// One subscribable resource of the bridge.
struct BridgedResource {
  std::string path;
  std::chrono::milliseconds backoff = kInitialBackoff;
  std::optional<kivo::rt::Instant> retry_at;
  kivo::zenoh::MatchingListener listener;
  std::shared_ptr<kivo::zenoh::Publisher> publisher;
  std::shared_ptr<std::atomic<bool>> matching_changed;
  std::optional<kivo::rt::JoinHandle<void>> forwarder;
  bool matching = false;
  bool blocked = false;
};

// The readiness report: success or the failed "online" put.
using Readiness = kivo::Result<kivo::Unit, BridgeError>;

struct MainTaskArgs {
  std::string serial;
  std::vector<BridgedResource> resources;
  kivo::rt::Notify notifier;
  kivo::zenoh::LivelinessToken token;
  std::shared_ptr<kivo::zenoh::Session> session;
  ShutdownSignal shutdown;
  SharedDevice device;
  ShutdownSignal::Receiver shutdown_rx;
  kivo::rt::JoinHandle<void> query_task;
  kivo::rt::oneshot::Sender<Readiness> ready;
};

// The main bridge task.
kivo::rt::Task<void> run(MainTaskArgs args);

// Forwards every message of the stream through the publisher until the stream
// ends or a put fails; on every end it sets `changed` and wakes `notifier`.
kivo::rt::Task<void> forward(stream::RawStream stream, std::shared_ptr<kivo::zenoh::Publisher> publisher,
                             std::shared_ptr<std::atomic<bool>> changed, kivo::rt::Notify notifier);

}  // namespace kivo_client::bridge::subscriptions
