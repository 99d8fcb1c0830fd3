// The process-wide telemetry state every emitter reads: what the event
// envelopes name the application by, and the installation's ids and queue.
// Telemetry start-up (state.hpp) publishes both once.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "kivo_sdk/telemetry/queue.hpp"

namespace kivo_sdk::telemetry {

// What every event envelope names the application by.
struct AppContext {
  std::string plat_source;
  std::string software_version;

  // Set once by start-up; nothing before.
  static const AppContext* current();
};

struct TelemetryState {
  std::string distinct_id;
  std::string environment;
  std::string session_id;
  // None: no safe place for the queue was found, and events are dropped.
  std::optional<std::filesystem::path> queue_dir;
  // The writer's channel; empty when it did not report ready in time, and
  // events are then written by the emitting thread.
  queue::EventSender sender;
  // Ready once the telemetry thread (writer and uploader) has ended; none
  // when it was not started.
  std::shared_future<void> worker_ended;
  bool upload_enabled = false;

  // Set once by start-up; nothing before, or when telemetry is disabled.
  static const TelemetryState* current();
};

// Start-up's publication, one at a time: `app` unless a context is published
// already, then the state `make_state` builds unless one is; true when that
// state was published now (`make_state` runs only then).
bool publish_once(AppContext app, const std::function<TelemetryState()>& make_state);

}  // namespace kivo_sdk::telemetry
