// Telemetry start-up, once per process: the privacy notice, the installation
// id, the queue directory and the writer thread, and the process-wide state
// every emitter reads. With KIVO_TELEMETRY_DISABLE set nothing starts and
// every event is dropped.
#pragma once

#include <chrono>

#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <string>

#include "kivo_sdk/telemetry/config.hpp"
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

// Start-up with `config`; the first call decides, later ones only emit
// "behavior.sdk_init" again. Never fails.
void init(TelemetryConfig config);

// Has the telemetry writer put every event queued so far into the queue
// directory, waiting at most `limit`; true once they are there. Nothing to
// wait for when telemetry did not start or writes events at once.
bool flush_pending(std::chrono::milliseconds limit);

// The end of the telemetry thread at the process's normal exit (start-up
// registers it with a one-second limit): the writer puts every event queued
// so far into the queue directory and ends, the uploader is cancelled and
// ends, and the thread is gone, all within `limit`; true when it is. Events
// sent afterwards are dropped. The thread thus never runs while the
// process's static objects are destroyed.
bool stop_writer(std::chrono::milliseconds limit);

// True when this process does no telemetry at all: it did not start, and
// KIVO_TELEMETRY_DISABLE is set.
bool switched_off();

// Builds the state (the notice to `notice_out`) without publishing it.
TelemetryState start_state(const TelemetryConfig& config, std::ostream& notice_out);

// Without a home directory: {temp}/kivo-telemetry-{uid}/{source}/queue. The
// first directory is made 0700 and must be this user's own directory (not a
// link); otherwise there is none, since a shared path would let another
// account steer this one's writes and deletions.
std::optional<std::filesystem::path> fallback_queue_dir(const std::filesystem::path& temp_dir,
                                                        const std::string& plat_source);

}  // namespace kivo_sdk::telemetry
