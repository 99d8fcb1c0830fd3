// Preparation of a run's recording, its handoff, and the executor's handle.
#include "kivo_sdk/calibration_recording/recording.hpp"
#include "kivo_core/files/uuid.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "kivo_rt/log.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_sdk/calibration_recording/json_mcap.hpp"
#include "kivo_sdk/calibration_recording/private_dir.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "recording_state.hpp"

namespace kivo_sdk::calibration_recording {
namespace {

using Error = CalibrationRecordingError;
using Reply = PendingRecording::Reply;

constexpr int kRunIdAttempts = 16;

Error protocol(std::string text) { return Error::Protocol{std::move(text)}; }

// Used on cleanup paths, where the first error is the one to report, so a failed removal is
// ignored.
void remove_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Step 4: a new run directory under the root.
kivo::Result<kivo::Unit, Error> allocate_run_dir(RecordingShared& s, const std::filesystem::path& root) {
  for (int attempt = 0; attempt < kRunIdAttempts; ++attempt) {
    const std::string uuid = kivo_core::random_uuid_simple();
    // The uuid part separates runs started in the same millisecond: source "cli" and hand "left"
    // end the id in something like "-cli-left-1a2b3c4d".
    const std::string id = fmt::format("{}-{}-{}-{}", run_id_time_text(s.now_ns()), s.request.source,
                                       s.request.handedness, uuid.substr(0, 8));
    const auto dir = root / id;
    // mkdir both tests and claims the name in one step, so two processes cannot get the same
    // directory. Only a taken name is retried, with a fresh time and uuid.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return kivo::err(io_error(errno));
    }
    if (auto real = check_real_dir(dir); !real) {
      remove_tree(dir);
      return kivo::err(std::move(real).error());
    }
    // Held while the run records: a run left "recording" without it was
    // abandoned by its process.
    s.run_lock = hold_run_lock(dir);
    if (s.run_lock < 0) {
      // Saved first, because removing the tree can overwrite errno.
      const int e = errno;
      remove_tree(dir);
      return kivo::err(io_error(e));
    }
    s.run_dir = dir;
    s.run_id = id;
    return kivo::Unit{};
  }
  return kivo::err(protocol("failed to allocate a unique calibration run id"));
}

// Reads the run id, so it must follow allocate_run_dir. The caller holds manifest_m.
CalibrationManifest initial_manifest(const RecordingShared& s) {
  CalibrationManifest m;
  m.run_id = s.run_id;
  m.source = s.request.source;
  m.status = CalibrationStatus::Recording;
  m.started_at = s.now_text();
  m.sdk_user_id = s.request.sdk_user_id;
  m.device = DeviceManifest{std::string(manifest_device_type_text(s.request.device_type)), s.request.device_sn,
                            s.request.handedness};
  m.full_recording.topics = {s.emf_topic, "/tf", "/tf_static"};
  return m;
}

// Steps 8 to 11, after the first manifest: full.mcap and the capture.
struct Opened {
  std::optional<JsonMcapFile> full;
  FullChannels channels;
};
// Fills out piece by piece, so after an error it may hold an open file that the caller must close.
// The abandoned flag is checked again around each subscription, because those calls can take time
// during which the waiting side gives up.
kivo::Result<kivo::Unit, Error> open_recording(RecordingShared& s, const std::atomic<bool>& abandoned, Opened& out) {
  if (abandoned.load()) return kivo::err(protocol("calibration recording preparation was abandoned"));
  out.full.emplace(KIVO_TRY(JsonMcapFile::create(s.run_dir / kFullRecordingFile)));
  auto& w = out.full->writer();
  out.channels.emf = KIVO_TRY(register_json_channel<EmfPoseArray>(w, strip_slashes(s.emf_topic)));
  out.channels.tf = KIVO_TRY(register_json_channel<FrameTransforms>(w, "tf"));
  out.channels.tf_static = KIVO_TRY(register_json_channel<FrameTransforms>(w, "tf_static"));
  KIVO_TRY(out.full->metadata("calibration_recording", {{"run_id", s.run_id},
                                                        {"source", s.request.source},
                                                        {"handedness", s.request.handedness},
                                                        {"privacy", std::string(kDataClass)}}));
  const auto& target = s.request.target_device;
  // Without a target the recording still goes ahead, just with no transform subscriptions.
  if (!target) return kivo::Unit{};
  const std::string got = target->serial_number();
  // Compared before subscribing, so transforms of another device never enter this run.
  if (got != s.request.device_sn) {
    return kivo::err(protocol(
        fmt::format("calibration recording target SN mismatch: expected {}, got {}", s.request.device_sn, got)));
  }
  // The order is fixed: index 0 is tf and 1 is tf_static in pending_capture, as in captured, which
  // finish() reads.
  constexpr const char* kTopics[] = {"tf", "tf_static"};
  for (int i = 0; i < 2; ++i) {
    if (abandoned.load()) return kivo::err(protocol("calibration recording preparation was abandoned"));
    auto sub = target->subscribe(kTopics[i]);
    if (!sub) {
      // A missing transform topic does not stop the run; it only marks it incomplete, and the
      // other topic is still tried.
      s.problems.record_problem(
          fmt::format("failed to subscribe to target device /{}: {}", kTopics[i], sub.error().to_string()));
      continue;
    }
    std::lock_guard l(s.capture_m);
    s.pending_capture[i].emplace(std::move(*sub));
  }
  if (abandoned.load()) return kivo::err(protocol("calibration recording preparation was abandoned"));
  return kivo::Unit{};
}

// Body of the worker thread, from choosing the root to the end of recording. Errors before the
// first manifest is written remove the run directory, if there is one. Later errors keep it as a
// partial run, unless the waiting side has gone. After the handoff the same thread becomes the
// recording worker, so this returns only when the recording is over.
void prepare_and_record(std::shared_ptr<RecordingShared> s, kivo::rt::oneshot::Sender<Reply> reply,
                        std::shared_ptr<std::atomic<bool>> abandoned) {
  auto fail = [&](Error e) { (void)reply.send(Reply(kivo::err(std::move(e)))); };
  std::filesystem::path root;
  if (s->request.root_dir) {
    root = *s->request.root_dir;
  } else if (auto dflt = default_recordings_root()) {
    root = *dflt;
  } else {
    return fail(protocol("cannot resolve home directory for calibration recordings"));
  }
  if (auto made = ensure_private_dir(root); !made) return fail(std::move(made).error());
  if (s->request.handedness != "left" && s->request.handedness != "right") {
    return fail(protocol(fmt::format("invalid calibration handedness {}", s->request.handedness)));
  }
  (void)mark_abandoned_runs(root);
  if (auto dir = allocate_run_dir(*s, root); !dir) return fail(std::move(dir).error());
  {
    std::lock_guard l(s->manifest_m);
    s->manifest = initial_manifest(*s);
  }
  // The steps directory comes before the manifest, so a manifest on disk implies that step files
  // have a place to go.
  auto first = ensure_private_dir(s->run_dir / "steps");
  if (first) {
    std::lock_guard l(s->manifest_m);
    first = write_calibration_manifest(s->run_dir, s->manifest);
  }
  if (!first) {
    remove_tree(s->run_dir);
    return fail(std::move(first).error());
  }

  Opened opened;
  if (auto ready = open_recording(*s, *abandoned, opened); !ready) {
    opened = Opened{};  // full.mcap closed before its directory may go
    if (abandoned->load()) {
      remove_tree(s->run_dir);
      return fail(std::move(ready).error());
    }
    // From here the run has a manifest on disk, so it is rewritten as Partial with the error as a
    // warning, rather than left saying "recording".
    RecordingResult marked = kivo::Unit{};
    {
      std::lock_guard l(s->manifest_m);
      s->manifest.status = CalibrationStatus::Partial;
      s->manifest.full_recording.complete = false;
      s->manifest.ended_at = s->now_text();
      s->manifest.warnings.push_back(ready.error().to_string());
      marked = write_calibration_manifest(s->run_dir, s->manifest);
    }
    const bool told = reply.send(Reply(kivo::err(std::move(ready).error()))).ok();
    // The directory stays only if it describes itself correctly and somebody was told of the
    // failure.
    if (!marked || !told) remove_tree(s->run_dir);
    return;
  }

  // Handoff.
  if (abandoned->load()) {
    opened = Opened{};
    remove_tree(s->run_dir);
    return;
  }
  // From here the handle and this thread share the state, so changes to it need the mutexes,
  // atomics or queues of RecordingShared.
  const bool sent = reply.send(Reply(CalibrationRecording(s))).ok();
  // A send can succeed just as the waiting side gives up, so the flag is checked as well as the
  // result.
  if (!sent || abandoned->load()) {
    // Marks the worker as stopped and closes both queues, so that a push through any remaining
    // reference reports Closed instead of filling a queue nobody reads.
    s->worker_running.store(false);
    s->frames.close();
    s->control.close();
    opened = Opened{};
    remove_tree(s->run_dir);
    return;
  }
  run_recording_worker(*s, *opened.full, opened.channels);
  // A handle sent but never taken (the waiting side gave up as it arrived)
  // stopped the worker: nobody owns the run, so it goes.
  if (abandoned->load()) {
    opened = Opened{};
    remove_tree(s->run_dir);
  }
}

}  // namespace

// Returns nothing when the home directory is unknown; preparation then fails, unless the request
// names its own root.
std::optional<std::filesystem::path> default_recordings_root() {
  auto home = home::known_home_directory();
  if (!home) return std::nullopt;
  return *home / ".kivo" / "calibration" / "recordings";
}

// ---- preparation wait ----

PendingRecording::PendingRecording(kivo::rt::oneshot::Receiver<Reply> reply,
                                   std::shared_ptr<std::atomic<bool>> abandoned)
    : reply_(std::move(reply)), abandoned_(std::move(abandoned)) {}

// wait() clears reply_ once it has settled, so only a reply nobody waited out marks the run
// abandoned. The flag is set before the members are destroyed, for the reason given in wait().
PendingRecording::~PendingRecording() {
  if (reply_ && abandoned_) abandoned_->store(true);
}

// Empty means cancelled; every other outcome is a Reply holding the handle or an error. A second
// call, after the first has settled, gets the "stopped before replying" error.
kivo::rt::Task<std::optional<Reply>> PendingRecording::wait(kivo::rt::CancellationToken cancel,
                                                            std::chrono::milliseconds timeout) {
  if (!reply_) co_return Reply(kivo::err(protocol("calibration recording worker stopped before replying")));
  // Checked first, so a token already cancelled wins even over a reply that is waiting.
  if (cancel.is_cancelled()) {
    abandoned_->store(true);
    reply_.reset();
    co_return std::nullopt;
  }
  auto got = co_await kivo::rt::select_biased(cancel.cancelled(), reply_->recv(), kivo::rt::sleep(timeout));
  // The index follows the argument order above: 0 is cancelled, 1 is the reply, 2 is the timeout.
  if (got.index() == 1) {
    auto received = std::get<1>(std::move(got));
    reply_.reset();
    // An empty receive means the worker dropped its sender without sending.
    if (!received) co_return Reply(kivo::err(protocol("calibration recording worker stopped before replying")));
    co_return std::move(*received);
  }
  // Must come before the reset. Dropping the receiver can destroy an unread handle, whose
  // release() queues an abort; the worker then stops and reads this flag to decide whether to
  // delete the run.
  abandoned_->store(true);
  reply_.reset();
  if (got.index() == 0) co_return std::nullopt;
  co_return Reply(
      kivo::err(protocol(fmt::format("calibration recording worker timed out after {} ms", timeout.count()))));
}

std::atomic<std::size_t> g_running_threads{0};

std::size_t running_recording_threads() { return g_running_threads.load(); }

// Returns at once; directory and file work happens on the new thread, and its errors arrive
// through PendingRecording::wait(). The thread is detached and co-owns the shared state, the
// sender and the flag, so it may outlive the returned object.
PendingRecording start_calibration_recording(CalibrationRecordingRequest request) {
  auto clock = request.clock;
  // The system clock is never destroyed, so the shared_ptr gets a deleter that does nothing.
  if (!clock) clock = std::shared_ptr<const WallClock>(&system_wall_clock(), [](const WallClock*) {});
  auto shared = std::make_shared<RecordingShared>(std::move(request), std::move(clock));
  // Set before the thread starts, which is why later readers need no lock for it.
  shared->emf_topic = emf_topic(shared->request.topic_device);
  auto [tx, rx] = kivo::rt::oneshot::channel<Reply>();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // Counted before the thread exists, so a caller who checks right after starting already sees it.
  // The count drops only after prepare_and_record has returned and given up its reference to the
  // shared state.
  g_running_threads.fetch_add(1);
  std::thread worker([shared, tx = std::move(tx), abandoned]() mutable {
    pthread_setname_np(pthread_self(), kPrepareThreadName);
    prepare_and_record(std::move(shared), std::move(tx), std::move(abandoned));
    shared.reset();
    g_running_threads.fetch_sub(1);
  });
  worker.detach();
  return PendingRecording(std::move(rx), std::move(abandoned));
}

// ---- the handle ----

CalibrationRecording::CalibrationRecording(std::shared_ptr<RecordingShared> shared) : shared_(std::move(shared)) {}

// Leaves the source with a null shared_, so its destructor finds nothing to release and cannot
// abort the run.
CalibrationRecording::CalibrationRecording(CalibrationRecording&& o) noexcept
    : shared_(std::move(o.shared_)),
      capture_cancel_(o.capture_cancel_),
      capture_(std::move(o.capture_)),
      finished_(o.finished_) {}

CalibrationRecording& CalibrationRecording::operator=(CalibrationRecording&& o) noexcept {
  if (this != &o) {
    // Ends the recording this handle held before taking over the other; an unfinished one is
    // aborted.
    release();
    shared_ = std::move(o.shared_);
    capture_cancel_ = o.capture_cancel_;
    capture_ = std::move(o.capture_);
    finished_ = o.finished_;
  }
  return *this;
}

CalibrationRecording::~CalibrationRecording() { release(); }

// Stops the capture tasks first, so they no longer feed the queues, then tells the worker to abort
// unless finish() was called. Calling it again does nothing, as shared_ is null by then.
void CalibrationRecording::release() noexcept {
  if (!shared_) return;
  capture_cancel_.cancel();
  for (auto& h : capture_) h.abort();
  capture_.clear();
  if (!finished_) (void)shared_->control.try_push(AbortCommand{});
  shared_.reset();
}

// This and the accessors below use shared_ unchecked, so they must not be called on a moved-from
// handle.
bool CalibrationRecording::worker_running() const { return shared_->worker_running.load(); }
std::uint64_t CalibrationRecording::captured_messages(std::size_t topic_index) const {
  // Index 0 is /tf and 1 is /tf_static; no other value is valid.
  return shared_->captured[topic_index].load();
}
bool CalibrationRecording::is_complete() const { return shared_->problems.is_complete(); }
std::vector<std::string> CalibrationRecording::incomplete_reasons() const { return shared_->problems.texts(); }
const std::filesystem::path& CalibrationRecording::run_dir() const { return shared_->run_dir; }
const std::string& CalibrationRecording::run_id() const { return shared_->run_id; }

void CalibrationRecording::push_emf_frame(const EmfPoseArray& frame) {
  // Read once, so the queued entry and the time that write_step looks up for this frame agree
  // exactly.
  const std::uint64_t now = shared_->now_ns();
  {
    std::lock_guard l(shared_->frame_times_m);
    // Stored even if the queue then refuses the frame, so a step can still find its time window. A
    // repeated key keeps the newest time.
    shared_->frame_times[key_of(frame)] = now;
  }
  shared_->offer_frame(EmfEntry{frame, now});
}

// Works out the step's time window from the arrival times of its frames, takes the transforms of
// that window from the history and queues it all for the worker. Frames never given to
// push_emf_frame are still written but do not affect the window.
void CalibrationRecording::write_step(std::uint64_t index, const std::string& pose_name,
                                      const std::vector<EmfPoseArray>& frames, std::uint32_t attempts,
                                      std::uint64_t discarded) {
  RecordingShared& s = *shared_;
  StepCommand step;
  step.file = step_file_name(index, pose_name);
  step.index = index;
  step.pose_name = pose_name;
  step.frames = frames;
  step.attempts = attempts;
  step.discarded = discarded;
  std::optional<std::uint64_t> start, end;
  {
    std::lock_guard l(s.frame_times_m);
    for (const auto& f : frames) {
      auto it = s.frame_times.find(key_of(f));
      if (it == s.frame_times.end()) continue;
      // The first known frame sets both ends and later ones widen them: times 300, 100, 200 give
      // 100 to 300.
      start = std::min(start.value_or(it->second), it->second);
      end = std::max(end.value_or(it->second), it->second);
    }
  }
  // With no known frame the window shrinks to this moment; end is set too, since both are
  // dereferenced below.
  if (!start) start = end = s.now_ns();
  // This removes transforms up to the window's end from the history, so steps must be written in
  // time order.
  auto transforms = s.history.take_step(*start, *end);
  step.tf = std::move(transforms.tf);
  step.baseline = std::move(transforms.baseline);
  const auto pushed = s.control.try_push(std::move(step));
  if (pushed == PushResult::Pushed) return;
  // The step is lost to the worker, but the manifest still lists it. The name and file are built
  // again because step was moved into the push.
  s.problems.add_to_name_set(fmt::format("failed to queue calibration step {}: {}", pose_name,
                                         pushed == PushResult::Full ? "calibration recording control queue is full"
                                                                    : "calibration recording writer is unavailable"));
  std::lock_guard l(s.manifest_m);
  upsert_step(s.manifest, StepManifest{index, pose_name, rfc3339_millis_from_ns(*start), rfc3339_millis_from_ns(*end),
                                       step_file_name(index, pose_name), attempts, discarded, frames.size(), false});
}

// Asks the worker to finalize and waits up to timeout. The result is always Unit: failures go to
// the problem list, so callers must look at is_complete() or incomplete_reasons(). The handle must
// stay alive until the task ends.
kivo::rt::Task<kivo::Unit> CalibrationRecording::finish(CalibrationStatus status,
                                                        std::optional<std::string> urdf_sha256,
                                                        std::chrono::milliseconds timeout) {
  RecordingShared& s = *shared_;
  // Set first, so that release() does not queue an abort behind the finish command.
  finished_ = true;
  // Recorded before the finish command is queued, so both texts are in the list when the worker
  // takes it.
  if (s.captured[0].load() == 0) s.problems.record_problem("no /tf messages were captured during calibration");
  if (s.captured[1].load() == 0) s.problems.record_problem("no /tf_static snapshot was captured during calibration");
  auto [tx, rx] = kivo::rt::oneshot::channel<kivo::Result<kivo::Unit, Error>>();
  const auto pushed = s.control.try_push(FinishCommand{status, std::move(urdf_sha256), std::move(tx)});
  std::optional<Error> failure;
  if (pushed == PushResult::Full) {
    failure = protocol("calibration recording control queue is full");
  } else if (pushed == PushResult::Closed) {
    failure = protocol("calibration writer is unavailable during finalize");
  } else {
    auto got = co_await kivo::rt::select_biased(rx.recv(), kivo::rt::sleep(timeout));
    if (got.index() == 1) {
      // Only the waiting ends here; the queued command stays with the worker.
      failure = protocol(fmt::format("calibration recording worker timed out after {} ms", timeout.count()));
    } else if (auto reply = std::get<0>(std::move(got)); !reply) {
      failure = protocol("calibration recording worker stopped before replying");
    } else if (!*reply) {
      failure = std::move(*reply).error();
    }
  }
  if (failure) s.problems.record_problem(fmt::format("failed to finalize full.mcap: {}", failure->to_string()));
  co_return kivo::Unit{};
}

// ---- shared state ----

void RecordingShared::offer_frame(CapturedFrame entry) {
  // A refused entry is dropped, not retried. Full and closed queues have separate flags, so each
  // cause adds its own text once.
  switch (frames.try_push(std::move(entry))) {
    case PushResult::Pushed: return;
    case PushResult::Full:
      problems.record_once(frame_queue_full_once, "calibration recording frame queue is full; full.mcap is incomplete");
      return;
    case PushResult::Closed:
      problems.record_once(writer_gone_once, "calibration recording writer is unavailable; full.mcap is incomplete");
      return;
  }
}

}  // namespace kivo_sdk::calibration_recording
