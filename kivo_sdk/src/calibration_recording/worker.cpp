// The recording worker: full.mcap from the frame queue, the step files and
// the finish from the control queue.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "kivo_core/codec/json.hpp"
#include "kivo_core/file_ops.hpp"
#include "kivo_core/files/uuid.hpp"
#include "kivo_sdk/calibration_recording/json_mcap.hpp"
#include "recording_state.hpp"

namespace kivo_sdk::calibration_recording {
namespace {

using Error = CalibrationRecordingError;
// Caps the frame writes of one worker pass, so that a step or finish command which arrives while
// the frame queue is long waits for at most 256 writes.
constexpr std::size_t kDrainBatch = 256;
constexpr auto kIdleWait = std::chrono::milliseconds(2);

// Picks the channel from the kind of entry. A failed write becomes a recorded problem and the
// frame is given up, so the frames after it are still tried.
void write_full_frame(RecordingShared& s, JsonMcapFile& full, const FullChannels& ch, const CapturedFrame& entry) {
  kivo::Result<kivo::Unit, Error> written = kivo::Unit{};
  if (const auto* emf = std::get_if<EmfEntry>(&entry)) {
    const std::string json = kivo_core::codec::encode_json(emf->frame);
    written = full.write(ch.emf, emf->log_time, json);
  } else {
    // An entry that is not an EmfEntry has to be a TransformEntry, because std::get throws on a
    // mismatch. A further kind of captured frame would need its own branch here.
    const auto& t = std::get<TransformEntry>(entry);
    written = full.write(t.topic == TransformTopic::Tf ? ch.tf : ch.tf_static, t.record.log_time, t.record.json);
  }
  if (!written) {
    s.problems.record_problem(fmt::format("failed to write full.mcap message: {}", written.error().to_string()));
  }
}

// Writes up to `limit` queued frames; how many.
std::size_t drain(RecordingShared& s, JsonMcapFile& full, const FullChannels& ch, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit) {
    auto entry = s.frames.try_pop();
    // Stops at an empty queue instead of waiting, so a result below the limit means that the queue
    // had run dry.
    if (!entry) break;
    write_full_frame(s, full, ch, *entry);
    ++n;
  }
  return n;
}

// True for a run without steps as well, since all_of holds on an empty range. It looks at the
// steps entered in the manifest, including failed ones, which write_step_file enters as
// incomplete.
bool pending_steps_complete(const CalibrationManifest& m) {
  return std::all_of(m.steps.begin(), m.steps.end(), [](const auto& st) { return st.complete; });
}

// Closes the recording in a fixed order: remaining frames, final metadata, end of the file, then
// the manifest. A failure at one stage is noted as a problem and the next stage still runs, so the
// result is success in each case and the problems show in the manifest.
kivo::Result<kivo::Unit, Error> finish_run(RecordingShared& s, JsonMcapFile& full, const FullChannels& ch,
                                           const FinishCommand& cmd) {
  // Converting -1 to size_t gives its largest value, so this empties the queue. It has to run
  // before full.finish(), while the file still takes messages.
  drain(s, full, ch, static_cast<std::size_t>(-1));
  if (auto meta = full.metadata("calibration_recording_final", {{"finalized_at", s.now_text()}}); !meta) {
    s.problems.record_problem(fmt::format("failed to write full.mcap final metadata: {}", meta.error().to_string()));
  }
  if (auto done = full.finish(); !done) {
    s.problems.record_problem(fmt::format("failed to finalize full.mcap: {}", done.error().to_string()));
  }
  CalibrationManifest copy;
  {
    std::lock_guard l(s.manifest_m);
    auto& m = s.manifest;
    // Read after the drain and the finalizing above, so that their failures are among the warnings
    // and count in the status decision below.
    m.warnings = s.problems.texts();
    m.status = cmd.status;
    // A requested Success with one warning, or with one step of three incomplete, is stored as
    // Partial. Another requested status is kept as given.
    if (cmd.status == CalibrationStatus::Success && (!m.warnings.empty() || !pending_steps_complete(m))) {
      m.status = CalibrationStatus::Partial;
    }
    m.ended_at = s.now_text();
    m.full_recording.complete = s.problems.is_complete();
    m.urdf_sha256 = cmd.urdf_sha256;
    copy = m;
  }
  // Writes the copy after the lock is released, so disk access does not hold up other users of the
  // manifest. A failure here comes too late for the warnings already stored in it.
  if (auto written = write_calibration_manifest(s.run_dir, copy); !written) {
    s.problems.add_to_name_set(
        fmt::format("failed to publish final calibration manifest: {}", written.error().to_string()));
  }
  return kivo::Unit{};
}

struct StepMessage {
  std::uint64_t log_time = 0;
  int rank = 0;  // at equal times: baseline, EMF, /tf
  std::uint16_t channel = 0;
  // Borrowed from the encoded EMF strings or from the step command, which both have to outlive the
  // message list.
  const std::string* json = nullptr;
};

struct StepWindow {
  // Holds one time per frame of the step, in the same order. write_step_mcap pairs the two by
  // index.
  std::vector<std::uint64_t> frame_times;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Looks up when the step's frames were logged and takes the smallest and largest time as the
// window. Frames logged at 300, 100 and 200 give start 100 and end 300, whatever their order.
StepWindow step_window(RecordingShared& s, const StepCommand& step) {
  StepWindow w;
  std::lock_guard l(s.frame_times_m);
  for (const auto& f : step.frames) {
    auto it = s.frame_times.find(key_of(f));
    // A frame without a recorded time gets the current time instead of being left out, which would
    // shift the index pairing with step.frames.
    w.frame_times.push_back(it == s.frame_times.end() ? s.now_ns() : it->second);
  }
  // min_element returns the end iterator for an empty list and must not be dereferenced then, so a
  // step without frames gets a window of zero length at the current time.
  if (w.frame_times.empty()) {
    w.start = w.end = s.now_ns();
  } else {
    w.start = *std::min_element(w.frame_times.begin(), w.frame_times.end());
    w.end = *std::max_element(w.frame_times.begin(), w.frame_times.end());
  }
  return w;
}

// Gathers the three message sources, sorts them by time and writes them to the temporary path. An
// error returns at once and can leave a partial file, which the caller removes.
kivo::Result<kivo::Unit, Error> write_step_mcap(const std::filesystem::path& temp, const StepCommand& step,
                                                const StepWindow& w, const std::string& emf_topic) {
  auto file = KIVO_TRY(JsonMcapFile::create(temp));
  auto& writer = file.writer();
  const auto emf = KIVO_TRY(register_json_channel<EmfPoseArray>(writer, strip_slashes(emf_topic)));
  const auto tf = KIVO_TRY(register_json_channel<FrameTransforms>(writer, "tf"));
  const auto tf_static = KIVO_TRY(register_json_channel<FrameTransforms>(writer, "tf_static"));
  KIVO_TRY(file.metadata("calibration_step", {{"index", std::to_string(step.index)},
                                              {"pose_name", step.pose_name},
                                              {"effective_window_start_ns", std::to_string(w.start)},
                                              {"effective_window_end_ns", std::to_string(w.end)}}));
  std::vector<std::string> emf_json;
  // The messages below point at elements of this vector, so it has to be completely filled before
  // the first pointer is taken. Growing it later could move the strings.
  emf_json.reserve(step.frames.size());
  for (const auto& f : step.frames) emf_json.push_back(kivo_core::codec::encode_json(f));
  std::vector<StepMessage> messages;
  for (std::size_t i = 0; i < emf_json.size(); ++i) messages.push_back({w.frame_times[i], 1, emf, &emf_json[i]});
  for (const auto& r : step.tf) messages.push_back({r.log_time, 2, tf, &r.json});
  for (const auto& r : step.baseline) messages.push_back({r.log_time, 0, tf_static, &r.json});
  // The stable sort keeps the order of insertion where time and rank are both equal, so two EMF
  // frames logged at 100 stay in the step's order.
  std::stable_sort(messages.begin(), messages.end(), [](const StepMessage& a, const StepMessage& b) {
    return a.log_time != b.log_time ? a.log_time < b.log_time : a.rank < b.rank;
  });
  for (const auto& m : messages) KIVO_TRY(file.write(m.channel, m.log_time, *m.json));
  return file.finish();
}

// The checks of a written step's transforms; false when one failed.
bool check_step_transforms(RecordingShared& s, const StepCommand& step, std::uint64_t window_start) {
  const std::string& pose = step.pose_name;
  bool ok = true;
  // Notes the text and marks the step as failed without returning, so one call can report several
  // failed checks.
  auto warn = [&](std::string text) {
    s.problems.add_to_name_set(std::move(text));
    ok = false;
  };
  std::size_t tf_edges = 0;
  for (const auto& r : step.tf) tf_edges += r.edges.size();
  std::size_t early_edges = 0;
  std::set<std::string> roots;
  for (const auto& r : step.baseline) {
    // A baseline record counts if it was there when the window opened. With a start of 100, a
    // record at 100 counts and one at 101 adds neither edges nor roots.
    if (r.log_time > window_start) continue;
    early_edges += r.edges.size();
    for (const auto& e : r.edges) roots.insert(e.parent_frame_id);
  }
  if (step.tf.empty()) warn(fmt::format("calibration step {} has no /tf messages in its effective frame window", pose));
  if (!step.tf.empty() && tf_edges == 0) {
    warn(fmt::format("calibration step {} has no transform edges in its /tf messages", pose));
  }
  if (step.baseline.empty()) warn(fmt::format("calibration step {} has no /tf_static baseline", pose));
  if (!step.baseline.empty() && early_edges == 0) {
    warn(fmt::format("calibration step {} has no transform edges in its /tf_static baseline", pose));
  }
  std::set<std::string> missing;
  for (const auto& r : step.tf) {
    for (const auto& e : r.edges) {
      // A child frame moved by /tf has to be the parent of some counted static edge. With base to
      // wrist in /tf and wrist to sensor in the baseline nothing is missing; without the second
      // edge, wrist is reported, once however often it occurs.
      if (!roots.count(e.child_frame_id)) missing.insert(e.child_frame_id);
    }
  }
  if (!missing.empty()) {
    warn(fmt::format("calibration step {} is missing /tf_static edges rooted at: {}", pose, fmt::join(missing, ", ")));
  }
  return ok;
}

}  // namespace

// Writes the step under a temporary name, renames it into place, checks its transforms and then
// publishes the manifest. A failed step is entered too, with complete set to false.
void write_step_file(RecordingShared& s, const StepCommand& step) {
  const auto target = s.run_dir / step.file;
  // The temporary file sits in the target's directory, since rename() does not work across file
  // systems. The random part keeps two attempts at the same step apart.
  const auto temp =
      target.parent_path() /
      fmt::format(".{:03}-{}.{}.tmp", step.index, sanitize_pose_name(step.pose_name), kivo_core::random_uuid_simple());
  const StepWindow w = step_window(s, step);
  auto written = [&]() -> kivo::Result<kivo::Unit, Error> {
    struct stat st {};
    // rename() replaces an existing file without an error, so an earlier step file has to be
    // detected first. lstat also finds a symbolic link whose target is gone.
    if (::lstat(target.c_str(), &st) == 0) {
      return kivo::err(Error::Protocol{fmt::format("calibration step file already exists: {}", target.string())});
    }
    KIVO_TRY(write_step_mcap(temp, step, w, s.emf_topic));
    if (kivo_core::file_ops().rename(temp.c_str(), target.c_str()) != 0) return kivo::err(io_error(errno));
    // The rename changes the directory, so the directory is synced after it.
    return sync_parent_dir(target);
  }();
  bool complete = written.ok();
  if (!written) {
    s.problems.add_to_name_set(
        fmt::format("failed to write calibration step {}: {}", step.pose_name, written.error().to_string()));
    remove_quietly(temp);
  } else {
    // Runs on the data of the command once the file is in place. A failed check marks the step
    // incomplete but leaves its file where it is.
    complete = check_step_transforms(s, step, w.start);
  }
  CalibrationManifest copy;
  {
    std::lock_guard l(s.manifest_m);
    upsert_step(s.manifest,
                StepManifest{step.index, step.pose_name, rfc3339_millis_from_ns(w.start), rfc3339_millis_from_ns(w.end),
                             step.file, step.attempts, step.discarded, step.frames.size(), complete});
    s.manifest.warnings = s.problems.texts();
    s.manifest.full_recording.complete = s.problems.is_complete();
    copy = s.manifest;
  }
  if (auto published = write_calibration_manifest(s.run_dir, copy); !published) {
    // This text reaches the manifest with the next step or the finish, which read the problem list
    // again.
    s.problems.add_to_name_set(
        fmt::format("failed to publish calibration manifest after step: {}", published.error().to_string()));
  }
}

// Each pass takes at most one command and then a bounded batch of frames, so neither queue starves
// the other. The loop ends on a finish, an abort or a closed and empty control queue.
void run_recording_worker(RecordingShared& s, JsonMcapFile& full, FullChannels channels) {
  for (;;) {
    bool handled = false;
    if (auto control = s.control.try_pop()) {
      handled = true;
      if (auto* step = std::get_if<StepCommand>(&*control)) {
        write_step_file(s, *step);
      } else if (auto* fin = std::get_if<FinishCommand>(&*control)) {
        auto result = finish_run(s, full, channels, *fin);
        // The worker is marked as stopped and both queues are closed before the reply goes out, so
        // whoever receives the reply already finds them in that state.
        s.worker_running.store(false);
        s.frames.close();
        s.control.close();
        (void)fin->reply.send(std::move(result));
        return;
      } else {
        // An abort leaves the queued frames unwritten and does not finish full.mcap here.
        break;  // Abort
      }
    } else if (s.control.closed()) {
      // The control queue was closed without a finish command: the queued frames are still
      // written, but no final metadata or manifest follows.
      drain(s, full, channels, static_cast<std::size_t>(-1));
      break;
    }
    const std::size_t wrote = drain(s, full, channels, kDrainBatch);
    // Sleeps on the frame queue after a pass that found no work. A command that arrives meanwhile
    // is picked up on the next pass.
    if (!handled && wrote == 0) s.frames.wait_for(kIdleWait);
  }
  s.worker_running.store(false);
  s.frames.close();
  s.control.close();
}

}  // namespace kivo_sdk::calibration_recording
