// A run's recording end to end over an in-memory hub's tf and tf_static
// and a scripted wall clock: preparation and its refusals, abandonment,
// full.mcap and the step files read back with the reference MCAP reader,
// the manifest at each stage, and the problems that make a run partial.
#include "kivo_sdk/calibration_recording/recording.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <regex>
#include <set>

#include "kivo_core/file_ops.hpp"
#include "kivo_core/json_schema.hpp"
#include "recording_fixture.hpp"

namespace kivo_sdk::calibration_recording::testing {
namespace {

unsigned mode_of(const fs::path& p) {
  // lstat doesn't follow links, so a symbolic link in place of a file would show its own mode and
  // not its target's.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<std::string> warnings(const nlohmann::json& manifest) {
  return manifest.at("warnings").get<std::vector<std::string>>();
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

nlohmann::json stream_of(const fs::path& file) {
  // A failed read is recorded as a test failure and may still give a null value. Callers therefore
  // assert that the stream isn't null before they look inside.
  const auto report = kivo_testing::read_mcap(file);
  EXPECT_EQ(report.exit_status, 0) << report.json.dump(2);
  return report.json.is_null() ? nlohmann::json{} : report.json.at("stream");
}

// The channel records of the data section (the summary repeats them).
nlohmann::json channels_of(const nlohmann::json& stream) {
  nlohmann::json out = nlohmann::json::array();
  std::set<int> seen;
  // An id counts at its first appearance, so the order is that of the data section.
  for (const auto& c : stream.at("channels")) {
    if (seen.insert(c.at("id").get<int>()).second) out.push_back(c);
  }
  return out;
}

std::vector<std::string> topics_of(const nlohmann::json& stream) {
  std::vector<std::string> out;
  for (const auto& c : channels_of(stream)) out.push_back(c.at("topic"));
  return out;
}

// The topic of every message, in file order.
std::vector<std::string> message_topics(const nlohmann::json& stream) {
  std::map<int, std::string> by_id;
  // A repeated channel record just overwrites the same id. A message with an unknown channel id
  // makes the lookup below throw.
  for (const auto& c : stream.at("channels")) by_id[c.at("id").get<int>()] = c.at("topic");
  std::vector<std::string> out;
  for (const auto& m : stream.at("messages")) out.push_back(by_id.at(m.at("channel_id").get<int>()));
  return out;
}

TEST_F(RecordingTest, RunIdsAreUniqueAndEverythingIsPrivate) {
  // The clock doesn't move between the two starts, so the time, source and hand parts of both ids
  // are equal and only the eight hex digits can tell the runs apart.
  auto a = started(request(false));
  auto b = started(request(false));  // same clock reading, same source and hand
  const std::regex id(R"(^\d{8}T\d{6}\.\d{3}Z-(kivo_cli|kivo_studio|kivo_sdk)-(left|right)-[0-9a-f]{8}$)");
  EXPECT_TRUE(std::regex_match(a.run_id(), id)) << a.run_id();
  EXPECT_TRUE(a.run_id().starts_with("20260514T093012.000Z-kivo_studio-left-")) << a.run_id();
  EXPECT_NE(a.run_id(), b.run_id());
  EXPECT_EQ(a.run_dir(), root_ / a.run_id());
  // Directories are for the owner alone, and so are the files in them, whatever the umask of the
  // process running the test.
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(a.run_dir()), 0700u);
  EXPECT_EQ(mode_of(a.run_dir() / "steps"), 0700u);
  EXPECT_EQ(mode_of(a.run_dir() / "manifest.json"), 0600u);
  EXPECT_EQ(mode_of(a.run_dir() / "full.mcap"), 0600u);

  // Read while the run is still going: the first manifest is already on disk, without the keys
  // that belong to a finished run.
  const auto m = read_manifest(a.run_dir());
  EXPECT_EQ(m.at("status"), "recording");
  EXPECT_FALSE(m.contains("ended_at"));
  EXPECT_FALSE(m.contains("calibration_output"));
  EXPECT_EQ(m.at("run_id"), a.run_id());
  EXPECT_EQ(m.at("started_at"), "2026-05-14T09:30:12.000Z");
  EXPECT_EQ(m.at("device"), (nlohmann::json{{"type", "kivo_glove"}, {"sn", "S1"}, {"handedness", "left"}}));
  EXPECT_EQ(m.at("full_recording").at("topics"), (nlohmann::json{"/glove_L/emf_poses", "/tf", "/tf_static"}));
  // The flag starts as true and turns false when something is found to be lost.
  EXPECT_EQ(m.at("full_recording").at("complete"), true);
}

TEST_F(RecordingTest, RefusedRootsAndHandedness) {
  fs::create_directories(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  auto r = request(false);
  // The link points to a real directory, yet it is refused, because the root itself must not be a
  // link.
  r.root_dir = dir_.path() / "link";
  auto linked = prepare(r);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), fmt::format("calibration recording I/O error: {} is not a real directory",
                                                    (dir_.path() / "link").string()));
  // The refusal came before anything was created behind the link.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "real"));

  r = request(false);
  // The value is compared exactly, so a capital letter is enough for a refusal. No run directory
  // is left by it.
  r.handedness = "Left";
  auto hand = prepare(r);
  ASSERT_FALSE(hand);
  EXPECT_EQ(hand.error().to_string(), "calibration recording protocol error: invalid calibration handedness Left");
  EXPECT_TRUE(run_dirs(root_).empty());
}

TEST_F(RecordingTest, AbandonedAfterTheRunDirectoryExistsLeavesNothing) {
  kivo::rt::CancellationToken cancel;
  std::atomic<bool> waiter_gone{false};
  std::atomic<std::size_t> dirs_seen{0};
  target_->on_serial = [&] {  // on the preparation thread, after the first manifest
    // Counting here proves that the run directory existed when the cancel came; otherwise an empty
    // root at the end would prove nothing.
    dirs_seen = run_dirs(root_).size();
    cancel.cancel();
    // Holds the preparation until the waiter has its cancelled reply, so the preparation finishes
    // with nobody left to take the recording.
    EXPECT_TRUE(kivo_testing::wait_until([&] { return waiter_gone.load(); }));
  };
  auto pending = start_calibration_recording(request());
  auto reply = rt_.block_on(pending.wait(cancel));
  ASSERT_TRUE(reply.ok());
  EXPECT_FALSE(reply->has_value()) << "cancelled";
  waiter_gone = true;
  // The removal happens on the preparation thread after the waiter has gone, so it has to be
  // polled for.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return dirs_seen.load() == 1 && run_dirs(root_).empty(); }));
}

TEST_F(RecordingTest, TargetSerialMismatchLeavesAPartialRun) {
  auto r = request();
  // The target reports S2 while the request names S1. This shows only after the first manifest is
  // written, so the run is kept and closed as partial, not removed.
  r.target_device = std::make_shared<HubTarget>(hub_, "S2");
  auto reply = prepare(r);
  ASSERT_FALSE(reply);
  const std::string text =
      "calibration recording protocol error: calibration recording target SN mismatch: expected S1, got S2";
  EXPECT_EQ(reply.error().to_string(), text);
  const auto dirs = run_dirs(root_);
  ASSERT_EQ(dirs.size(), 1u);
  const auto m = read_manifest(dirs[0]);
  EXPECT_EQ(m.at("status"), "partial");
  EXPECT_EQ(m.at("full_recording").at("complete"), false);
  EXPECT_TRUE(m.contains("ended_at"));
  // The manifest's warning is the same text as the returned error, prefix included.
  EXPECT_EQ(warnings(m), std::vector<std::string>{text});
}

TEST_F(RecordingTest, WithoutTargetBothTransformTopicsAreMissing) {
  // Only a requested success is lowered to partial. Failed and cancelled stay as asked, since they
  // already say that the run didn't succeed.
  const struct {
    CalibrationStatus requested;
    const char* written;
  } cases[] = {{CalibrationStatus::Success, "partial"},
               {CalibrationStatus::Failed, "failed"},
               {CalibrationStatus::Cancelled, "cancelled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto rec = started(request(false));
    finish(rec, c.requested);
    EXPECT_FALSE(rec.is_complete());
    const auto m = read_manifest(rec.run_dir());
    EXPECT_EQ(m.at("status"), c.written);
    EXPECT_EQ(m.at("full_recording").at("complete"), false);
    EXPECT_EQ(warnings(m), (std::vector<std::string>{"no /tf messages were captured during calibration",
                                                     "no /tf_static snapshot was captured during calibration"}));
    // The handle and the manifest must give the same reasons in the same order.
    EXPECT_EQ(rec.incomplete_reasons(), warnings(m));
    // With no target, nothing may have subscribed to tf on the hub.
    EXPECT_TRUE(hub_->calls().empty() || !contains(hub_->calls(), "subscribe_contribution S1 tf"));
  }
}

TEST_F(RecordingTest, FullRecordingReadsBackWithItsChannelsAndMetadata) {
  auto rec = started(request());
  captured(rec, "tf_static", {edge("palm", "index")});
  // Moves the clock by 1 ms, so the messages get different log times: tf_static at 0, tf at 1 ms
  // and the first EMF frame at 2 ms after kT0.
  clock_->now += 1'000'000;
  captured(rec, "tf", {edge("world", "palm")});
  clock_->now += 1'000'000;
  rec.push_emf_frame(emf_frame(1));
  // The clock now reads kT0 + 1.5 ms. The first frame must still get 2 ms, so its time has to be
  // taken inside push_emf_frame and not when it is written out.
  clock_->now -= 500'000;  // a wall clock stepping back
  rec.push_emf_frame(emf_frame(2));
  const std::string digest(64, 'c');
  finish(rec, CalibrationStatus::Success, digest);

  const auto m = read_manifest(rec.run_dir());
  EXPECT_EQ(m.at("status"), "success");
  EXPECT_EQ(m.at("full_recording").at("complete"), true);
  EXPECT_EQ(m.at("calibration_output").at("urdf_sha256"), digest);
  EXPECT_TRUE(warnings(m).empty());

  const auto s = stream_of(rec.run_dir() / "full.mcap");
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(topics_of(s), (std::vector<std::string>{"/glove_L/emf_poses", "/tf", "/tf_static"}));
  // tf and tf_static carry the same message type and so share a schema id, but each topic still
  // has a schema record named after it.
  const kivo_core::SchemaId ids[] = {0x8001, 0x8004, 0x8004};
  const auto channels = channels_of(s);
  ASSERT_EQ(channels.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& ch = channels[i];
    EXPECT_EQ(ch.at("message_encoding"), "json");
    EXPECT_TRUE(ch.at("metadata").empty());
    // Schemas are found by the id the channel refers to, not by position.
    const auto& schema = *std::find_if(s.at("schemas").begin(), s.at("schemas").end(),
                                       [&](const auto& sc) { return sc.at("id") == ch.at("schema_id"); });
    EXPECT_EQ(schema.at("name"), ch.at("topic"));
    EXPECT_EQ(schema.at("encoding"), "jsonschema");
    // Both sides are compared as parsed JSON, so spacing and key order in the embedded schema
    // don't matter.
    EXPECT_EQ(nlohmann::json::parse(schema.at("data").get<std::string>()), *kivo_core::json_schema_for_id(ids[i]));
  }
  for (const auto& chunk : s.at("chunks")) EXPECT_EQ(chunk.at("compression"), "lz4");
  ASSERT_FALSE(s.at("chunks").empty());

  // One record identifies the run and a second is added when the file is finished.
  ASSERT_EQ(s.at("metadata").size(), 2u);
  EXPECT_EQ(s.at("metadata")[0].at("name"), "calibration_recording");
  EXPECT_EQ(s.at("metadata")[0].at("metadata"), (nlohmann::json{{"run_id", rec.run_id()},
                                                                {"source", "kivo_studio"},
                                                                {"handedness", "left"},
                                                                {"privacy", "raw_motion_data"}}));
  EXPECT_EQ(s.at("metadata")[1].at("name"), "calibration_recording_final");
  // The finish time is the raw clock: kT0 + 1.5 ms cut to .001. It is not held at the 2 ms of the
  // last message.
  EXPECT_EQ(s.at("metadata")[1].at("metadata").at("finalized_at"), "2026-05-14T09:30:12.001Z");

  const auto& msgs = s.at("messages");
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(message_topics(s),
            (std::vector<std::string>{"/tf_static", "/tf", "/glove_L/emf_poses", "/glove_L/emf_poses"}));
  // The second frame was pushed at 1.5 ms but is logged at 2 ms, because a log time is never
  // allowed to go below the previous one.
  const std::vector<std::uint64_t> expected_times{kT0, kT0 + 1'000'000, kT0 + 2'000'000, kT0 + 2'000'000};
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    // One sequence counts over all channels, from 0 in file order.
    EXPECT_EQ(msgs[i].at("sequence"), i);
    EXPECT_EQ(msgs[i].at("log_time"), std::to_string(expected_times[i])) << "never earlier than the one before";
    EXPECT_EQ(msgs[i].at("publish_time"), msgs[i].at("log_time"));
  }
  EXPECT_EQ(nlohmann::json::parse(msgs[2].at("data").get<std::string>()).at("header").at("seq"), 1);
}

TEST_F(RecordingTest, StepFilesHoldTheirWindowAndAResolvableBaseline) {
  auto rec = started(request());
  captured(rec, "tf_static", {edge("palm", "index")});
  captured(rec, "tf", {edge("world", "palm")});
  // The same frames go two ways: each is pushed for full.mcap, and the list is handed to
  // write_step for the step's own file.
  const std::vector<EmfPoseArray> first{emf_frame(1), emf_frame(2)};
  for (const auto& f : first) rec.push_emf_frame(f);
  // The last two arguments are the attempts and the discarded frames. The effective frame count
  // isn't passed; it is the length of the list, here 2.
  rec.write_step(0, "pinch_index", first, 2, 5);

  clock_->now += 1'000'000'000;  // one second on
  // Only tf is published again. The second step must get its static edge from what was captured
  // before the first one.
  captured(rec, "tf", {edge("world", "palm")});
  const std::vector<EmfPoseArray> second{emf_frame(3)};
  rec.push_emf_frame(second[0]);
  rec.write_step(1, "pinch_middle", second, 1, 0);
  finish(rec, CalibrationStatus::Success, std::string(64, 'd'));

  const auto m = read_manifest(rec.run_dir());
  EXPECT_TRUE(warnings(m).empty()) << m.dump(2);
  ASSERT_EQ(m.at("steps").size(), 2u);
  const auto& s0 = m.at("steps")[0];
  // The clock hasn't moved since the start, so the window begins and ends at kT0 and both times
  // are equal.
  EXPECT_EQ(s0, (nlohmann::json{{"index", 0},
                                {"pose_name", "pinch_index"},
                                {"started_at", "2026-05-14T09:30:12.000Z"},
                                {"ended_at", "2026-05-14T09:30:12.000Z"},
                                {"file", "steps/000-pinch_index.mcap"},
                                {"attempts", 2},
                                {"discarded_frames", 5},
                                {"effective_frames", 2},
                                {"complete", true}}));
  EXPECT_EQ(m.at("steps")[1].at("file"), "steps/001-pinch_middle.mcap");
  EXPECT_EQ(m.at("steps")[1].at("complete"), true);
  EXPECT_EQ(m.at("status"), "success");

  // At one log time: the baseline, the EMF frames, then /tf.
  const auto a = stream_of(rec.run_dir() / "steps" / "000-pinch_index.mcap");
  ASSERT_FALSE(a.is_null());
  EXPECT_EQ(topics_of(a), (std::vector<std::string>{"/glove_L/emf_poses", "/tf", "/tf_static"}));
  // tf was captured before the EMF frames were pushed, yet it comes after them here, so the order
  // within one log time is set by topic and not by arrival.
  EXPECT_EQ(message_topics(a),
            (std::vector<std::string>{"/tf_static", "/glove_L/emf_poses", "/glove_L/emf_poses", "/tf"}));
  ASSERT_EQ(a.at("metadata").size(), 1u);
  EXPECT_EQ(a.at("metadata")[0].at("name"), "calibration_step");
  // MCAP metadata holds only strings, so the index and the window bounds are compared as text.
  EXPECT_EQ(a.at("metadata")[0].at("metadata"), (nlohmann::json{{"index", "0"},
                                                                {"pose_name", "pinch_index"},
                                                                {"effective_window_start_ns", std::to_string(kT0)},
                                                                {"effective_window_end_ns", std::to_string(kT0)}}));
  // Each step file counts its sequence from 0, apart from full.mcap.
  for (std::size_t i = 0; i < a.at("messages").size(); ++i) EXPECT_EQ(a.at("messages")[i].at("sequence"), i);

  // The next step: the consumed /tf is gone, the folded static edge stays.
  const auto b = stream_of(rec.run_dir() / "steps" / "001-pinch_middle.mcap");
  ASSERT_FALSE(b.is_null());
  // A single tf message means that the one from the first step's window wasn't carried over.
  EXPECT_EQ(message_topics(b), (std::vector<std::string>{"/tf_static", "/glove_L/emf_poses", "/tf"}));
  const auto baseline = nlohmann::json::parse(b.at("messages")[0].at("data").get<std::string>());
  EXPECT_EQ(baseline.at("transforms")[0].at("child_frame_id"), "index");
  // The baseline keeps the time at which the static edge was captured, one second before this
  // step's window.
  EXPECT_EQ(b.at("messages")[0].at("log_time"), std::to_string(kT0));
}

TEST_F(RecordingTest, ExistingStepFileIsLeftUntouched) {
  auto rec = started(request());
  // Both transform topics are filled first, so that the existing file is the only problem left to
  // report.
  captured(rec, "tf_static", {edge("palm", "index")});
  captured(rec, "tf", {edge("world", "palm")});
  const auto existing = rec.run_dir() / "steps" / "000-pinch_index.mcap";
  // Written and closed in one statement, before the step tries to use the same name.
  std::ofstream(existing) << "keep";
  rec.write_step(0, "pinch_index", {emf_frame(1)}, 1, 0);
  finish(rec, CalibrationStatus::Success);

  EXPECT_EQ(read_text(existing), "keep");
  const auto m = read_manifest(rec.run_dir());
  EXPECT_EQ(m.at("steps")[0].at("complete"), false);
  // The run is partial because of the step, although full.mcap lacks nothing. The two judgements
  // are kept apart.
  EXPECT_EQ(m.at("status"), "partial");
  EXPECT_EQ(warnings(m), std::vector<std::string>{fmt::format(
                             "failed to write calibration step pinch_index: calibration recording protocol error: "
                             "calibration step file already exists: {}",
                             existing.string())});
  EXPECT_TRUE(rec.is_complete()) << "a step problem leaves full.mcap complete";
  // Counts what is in the steps directory, including names that start with a dot.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(rec.run_dir() / "steps")) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file left";
}

TEST_F(RecordingTest, TfChildWithoutStaticRootMakesTheStepIncomplete) {
  auto rec = started(request());
  // The static edge starts at c, so only c counts as a root. In the tf edges below, the children
  // are b, a and b again, and none of them starts a static edge.
  captured(rec, "tf_static", {edge("c", "d")});
  captured(rec, "tf", {edge("world", "b"), edge("world", "a"), edge("c", "b")});
  // With no frames the window shrinks to one instant, so the start and end times are equal.
  rec.write_step(0, "pinch_index", {}, 1, 0);
  finish(rec, CalibrationStatus::Success);
  const auto m = read_manifest(rec.run_dir());
  EXPECT_EQ(m.at("steps")[0].at("complete"), false);
  EXPECT_EQ(m.at("steps")[0].at("started_at"), m.at("steps")[0].at("ended_at"));
  // Each child without a static edge is named once and in sorted order: b, a, b becomes "a, b".
  EXPECT_EQ(warnings(m),
            std::vector<std::string>{"calibration step pinch_index is missing /tf_static edges rooted at: a, b"});
}

TEST_F(RecordingTest, StepWithoutTransformsNamesEachGap) {
  auto rec = started(request(false));
  // There is no target, so the step has neither tf nor a static baseline. Its file is written all
  // the same, with what there is.
  rec.write_step(3, "flat_open", {emf_frame(1)}, 1, 0);
  finish(rec, CalibrationStatus::Failed);
  const auto w = warnings(read_manifest(rec.run_dir()));
  // The run's own warnings about empty topics are in the list as well, so these are looked up and
  // not compared as a whole.
  EXPECT_TRUE(contains(w, "calibration step flat_open has no /tf messages in its effective frame window"));
  EXPECT_TRUE(contains(w, "calibration step flat_open has no /tf_static baseline"));
  EXPECT_TRUE(fs::exists(rec.run_dir() / "steps" / "003-flat_open.mcap"));
}

// Holds the worker in the open of a step file until released.
class StepGate final : public kivo_core::FileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    // Matches only names starting with a dot inside the steps directory, which is how a step's
    // temporary file looks. The manifest and full.mcap open without waiting.
    if (std::string_view(path).find("/steps/.") != std::string_view::npos) {
      std::unique_lock l(m_);
      entered_ = true;
      cv_.notify_all();
      // The flag stays set after the release, so later step files pass straight through.
      cv_.wait(l, [&] { return released_; });
    }
    return real().open(path, flags, mode);
  }
  ssize_t write(int fd, const void* d, std::size_t n) override { return real().write(fd, d, n); }
  int fsync(int fd) override { return real().fsync(fd); }
  int close(int fd) override { return real().close(fd); }
  int rename(const char* a, const char* b) override { return real().rename(a, b); }
  int unlink(const char* p) override { return real().unlink(p); }

  void wait_entered() {
    std::unique_lock l(m_);
    // Waits on a flag and not on the signal alone, so it returns at once if the worker got here
    // first.
    cv_.wait(l, [&] { return entered_; });
  }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // All calls end up in the real POSIX operations; the gate only delays one of them.
  static kivo_core::FileOps& real() { return kivo_core::posix_file_ops(); }
  // Guards both flags, which are shared between the worker and the test thread.
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(RecordingTest, BurstBeyondTheFrameQueueIsReportedOnce) {
  auto rec = started(request(false));
  StepGate gate;
  // Installed before write_step, so the worker can't open the step file without passing the gate.
  kivo_core::ScopedFileOps installed(gate);
  rec.write_step(0, "pinch_index", {}, 1, 0);
  gate.wait_entered();  // the worker is busy with the step
  // No frame is taken off the queue while the gate is shut. A push that waited for room would hang
  // here, so a full queue must drop the frame and return. The test needs a queue capacity below
  // 5000.
  for (std::uint32_t i = 0; i < 5000; ++i) rec.push_emf_frame(emf_frame(i));
  gate.release();
  finish(rec, CalibrationStatus::Success);
  const auto m = read_manifest(rec.run_dir());
  const auto w = warnings(m);
  // Many frames are dropped, but the warning appears once. The list also holds the ones about
  // absent transforms, hence the count.
  EXPECT_EQ(std::count(w.begin(), w.end(), "calibration recording frame queue is full; full.mcap is incomplete"), 1);
  EXPECT_EQ(m.at("full_recording").at("complete"), false);
  EXPECT_EQ(m.at("status"), "partial");
  const auto s = stream_of(rec.run_dir() / "full.mcap");
  ASSERT_FALSE(s.is_null());
  // The run has no target, so every message in the file is an EMF frame. The frames that fitted in
  // the queue are all written once the gate opens.
  EXPECT_EQ(s.at("messages").size(), kFrameQueueCapacity) << "the queue's worth, the rest dropped";
}

// A step that finds the control queue full is not written as a file: the
// manifest gets its entry at once, not complete, and the run a warning.
TEST_F(RecordingTest, AStepThatFindsTheControlQueueFullGoesStraightIntoTheManifest) {
  auto rec = started(request(false));
  StepGate gate;
  kivo_core::ScopedFileOps installed(gate);
  rec.write_step(0, "p0", {}, 1, 0);
  gate.wait_entered();  // the worker holds step 0; the queue fills behind it
  // Step 0 has already left the queue and is with the worker. Steps 1 to kControlQueueCapacity
  // fill it, and the one after them is the first to find no room.
  const std::uint64_t over = kControlQueueCapacity + 1;
  for (std::uint64_t i = 1; i <= over; ++i) rec.write_step(i, "p" + std::to_string(i), {emf_frame(7)}, 3, 2);
  gate.release();
  const fs::path last_queued = rec.run_dir() / "steps" / fmt::format("{:03}-p{}.mcap", over - 1, over - 1);
  // Waits until the last queued step has its file, so the queue has been worked off before the run
  // is finished and the finish doesn't compete with the steps for room.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return fs::exists(last_queued); }));
  finish(rec, CalibrationStatus::Success);

  const auto m = read_manifest(rec.run_dir());
  const std::string name = "p" + std::to_string(over);
  const auto w = warnings(m);
  EXPECT_EQ(std::count(w.begin(), w.end(),
                       "failed to queue calibration step " + name + ": calibration recording control queue is full"),
            1);
  // Guards against a second step being refused, which would mean that the queue held fewer than
  // its stated capacity.
  EXPECT_EQ(std::count_if(w.begin(), w.end(), [](const std::string& t) { return t.starts_with("failed to queue"); }),
            1);
  const std::string file = fmt::format("steps/{:03}-{}.mcap", over, name);
  // The manifest names the file the step would have had, but nothing was written there.
  EXPECT_FALSE(fs::exists(rec.run_dir() / file));
  const nlohmann::json* entry = nullptr;
  for (const auto& step : m.at("steps")) {
    // Looked up by index, so the check doesn't depend on where the entry stands in the list.
    if (step.at("index") == over) entry = &step;
  }
  ASSERT_NE(entry, nullptr) << m.dump(1);
  EXPECT_EQ(entry->at("pose_name"), name);
  EXPECT_EQ(entry->at("file"), file);
  // The counts are those given to write_step, and the one frame passed is counted as effective, so
  // the details of the lost step stay on record.
  EXPECT_EQ(entry->at("attempts"), 3);
  EXPECT_EQ(entry->at("discarded_frames"), 2);
  EXPECT_EQ(entry->at("effective_frames"), 1);
  EXPECT_EQ(entry->at("complete"), false);
  EXPECT_EQ(entry->at("started_at"), entry->at("ended_at"));
  // Steps 0 to over are all listed, the refused one included, which makes over + 1 entries.
  EXPECT_EQ(m.at("steps").size(), over + 1);
}

TEST_F(RecordingTest, DroppedHandleStopsTheWorkerAndLeavesTheRunRecording) {
  // Kept outside the scope because the handle, and its run_dir with it, is gone when the manifest
  // is read.
  fs::path dir;
  {
    // The handle is dropped without stop_capture or finish. That its worker thread ends is checked
    // by the fixture's TearDown, which waits for the thread count to reach zero.
    auto rec = started(request(false));
    dir = rec.run_dir();
  }
  // The worker ends without the finish; the manifest keeps its first state.
  EXPECT_EQ(read_manifest(dir).at("status"), "recording");
  EXPECT_FALSE(read_manifest(dir).contains("ended_at"));
}

}  // namespace
}  // namespace kivo_sdk::calibration_recording::testing
