/*
 * Starts telemetry for the process and shuts it down in order. init builds the state at most once
 * through publish_once: start_state shows the notice, settles the id, picks a queue directory and
 * starts a detached worker. Without a directory or a ready worker, a state with an empty sender is
 * still published, and flush_pending and stop_writer then return at once. Since the worker is
 * detached, its end is followed through a future, which the exit handler waits on for a limited
 * time.
 */
#include "kivo_sdk/telemetry/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "kivo_core/files/uuid.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/telemetry/events.hpp"
#include "kivo_sdk/telemetry/identity.hpp"

namespace kivo_sdk::telemetry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTelemetryTarget = log_target::kTelemetryTarget;
constexpr std::string_view kQueueTarget = log_target::kTelemetryQueueTarget;
constexpr auto kReadyLimit = std::chrono::seconds(5);
constexpr auto kExitFlushLimit = std::chrono::seconds(1);

}  // namespace

std::optional<fs::path> fallback_queue_dir(const fs::path& temp_dir, const std::string& plat_source) {
  const fs::path base = temp_dir / ("kivo-telemetry-" + std::to_string(::getuid()));
  // The directory may be left from an earlier run, so EEXIST is accepted here and the checks below
  // decide whether it can be used.
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the directory test even when it
  // points to a directory.
  if (::lstat(base.c_str(), &st) != 0) return std::nullopt;
  // Other users can write to a shared temporary directory, so the entry must belong to this user
  // and be closed to the rest: mode 0700 & 0077 is 0 and passes, 0750 & 0077 is 0050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) return std::nullopt;
  return base / plat_source / "queue";
}

TelemetryState start_state(const TelemetryConfig& config, std::ostream& notice_out) {
  const std::optional<fs::path> home = home::known_home_directory();

  if (config.show_privacy_notice && !config.project_key.empty() && home)
    identity::show_privacy_notice_once(*home, notice_out, privacy_policy_url());

  TelemetryState state;
  // Without a home directory the id is random and new for each process.
  state.distinct_id = home ? identity::load_or_create_telemetry_id(*home) : kivo_core::random_uuid_hyphenated();

  const std::string source = queue::validate_plat_source(config.plat_source);
  state.environment = config.environment;
  KIVO_DEBUG(kTelemetryTarget, "Telemetry init: source={}, env={}", source, state.environment);

  if (home) {
    state.queue_dir = *home / ".kivo" / "telemetry" / source / "queue";
  } else {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    state.queue_dir = fallback_queue_dir(temp, source);
    if (state.queue_dir)
      KIVO_WARN(kTelemetryTarget, "Telemetry: HOME unavailable, using fallback: {}", state.queue_dir->string());
    else
      KIVO_WARN(kTelemetryTarget, "Telemetry: HOME unavailable and no private fallback under {}; nothing is queued",
                temp.string());
  }

  if (state.queue_dir) {
    auto [tx, rx] = queue::event_channel();
    queue::WorkerStart start;
    // Both futures have to be taken before start is moved into the thread, as its promises go with
    // it.
    auto ready = start.ready.get_future();
    std::shared_future<void> ended = start.ended.get_future().share();
    start.project_key = config.project_key;
    start.ingestion_host = config.ingestion_host;
    start.key_is_empty = config.project_key.empty();
    start.receiver = std::move(rx);
    start.dir = *state.queue_dir;
    bool spawned = false;
    try {
      std::thread(queue::run_worker, std::move(start)).detach();
      spawned = true;
    } catch (const std::system_error& e) {
      KIVO_WARN(kQueueTarget, "Telemetry: failed to spawn worker thread: {}", e.what());
    }
    // Left invalid when no thread was started; stop_writer tests for that before it waits.
    if (spawned) state.worker_ended = std::move(ended);
    // If the worker is not ready in time, tx goes out of scope uncopied. A worker that starts
    // later then finds no senders and ends by itself.
    if (spawned && ready.wait_for(kReadyLimit) == std::future_status::ready && ready.get())
      state.sender = std::move(tx);
  }

  state.session_id = kivo_core::random_uuid_hyphenated();
  state.upload_enabled = !config.project_key.empty();
  return state;
}

// True means the writer tried to write what was queued, or that there is no sender. False means
// that the limit passed or the writer had already ended.
bool flush_pending(std::chrono::milliseconds limit) {
  const TelemetryState* state = TelemetryState::current();
  if (state == nullptr || !state->sender) return true;
  auto done = state->sender.flush();
  if (done.wait_for(limit) != std::future_status::ready) return false;
  try {
    done.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the writer had ended
  }
}

bool stop_writer(std::chrono::milliseconds limit) {
  const TelemetryState* state = TelemetryState::current();
  if (state == nullptr || !state->sender) return true;
  // One deadline covers both waits: with a limit of 1000 ms, an acknowledgement after 300 ms
  // leaves 700 ms for the thread to end.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto written = state->sender.stop();
  bool ok = written.wait_until(deadline) == std::future_status::ready;
  if (ok) {
    try {
      written.get();
    } catch (const std::future_error&) {
      // The writer had ended before: nothing was held.
    }
  }
  // The end is waited for even when the first wait timed out, but the result stays false then.
  // This future is set after the uploader is joined, so it covers both threads.
  if (state->worker_ended.valid()) ok = state->worker_ended.wait_until(deadline) == std::future_status::ready && ok;
  return ok;
}

// Once a state is published this stays false, whatever disabled() says later.
bool switched_off() { return TelemetryState::current() == nullptr && disabled(); }

void init(TelemetryConfig config) {
  // Tested before anything is built, so a disabled process creates no files, thread or exit
  // handler here.
  if (disabled()) {
    KIVO_DEBUG(kTelemetryTarget, "Telemetry disabled by KIVO_TELEMETRY_DISABLE");
    return;
  }
  const bool started = publish_once(AppContext{config.plat_source, config.software_version},
                                    [&config] { return start_state(config, std::cerr); });
  if (started) {
    // Events still on their way when the process ends normally reach the
    // disk, and the writer ends then. Static objects made after this point
    // are destroyed before the handler runs: nothing the writer reaches may
    // be one of them (its statics are made before or never destroyed).
    std::atexit([] { (void)stop_writer(kExitFlushLimit); });
  }
  // Runs on each call that gets this far, also when an earlier one had already published the
  // state.
  emit_sdk_init(std::nullopt);
}

}  // namespace kivo_sdk::telemetry
