// Telemetry start-up, once per process: the privacy notice, the installation
// id, the queue directory and the writer thread, and the publication of the
// process-wide state every emitter reads (process_state.hpp). With
// KIVO_TELEMETRY_DISABLE set nothing starts and every event is dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "kivo_sdk/telemetry/config.hpp"
#include "kivo_sdk/telemetry/process_state.hpp"

namespace kivo_sdk::telemetry {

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
