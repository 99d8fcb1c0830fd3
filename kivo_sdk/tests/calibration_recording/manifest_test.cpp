// manifest.json: the key order and layout, the step entries, and the
// atomic write that leaves the previous file when a call fails.
#include "kivo_sdk/calibration_recording/manifest.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kivo_testing/faulty_file_ops.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_sdk::calibration_recording {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string and no exception, so an absent manifest shows
// up as a mismatch with the expected text.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory order is unspecified, hence the sort. Names starting with a dot are listed too, which
// is what lets the tests notice a leftover temporary file.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The file name gets a fixed "00" before the index, so it has the three-digit form for 0 to 9
// only: step(2, "pinch_ring") names steps/002-pinch_ring.mcap. The pose goes in as given, without
// being sanitized.
StepManifest step(std::uint64_t index, std::string pose, bool complete = true) {
  return StepManifest{index,
                      pose,
                      "2026-05-14T09:30:12.345Z",
                      "2026-05-14T09:30:13.345Z",
                      "steps/00" + std::to_string(index) + "-" + pose + ".mcap",
                      2,
                      7,
                      60,
                      complete};
}

// A run still in progress: no end time, no output digest, no steps and no warnings. Each call
// builds a fresh value, so a test can change its copy and still compare other output with
// kRecording.
CalibrationManifest sample() {
  CalibrationManifest m;
  m.run_id = "20260514T093012.345Z-kivo_studio-left-3fa9c01e";
  m.source = "kivo_studio";
  m.status = CalibrationStatus::Recording;
  m.started_at = "2026-05-14T09:30:12.345Z";
  m.sdk_user_id = "alice";
  m.device = {"kivo_glove", "S1", "left"};
  m.full_recording.topics = {"/glove/emf_poses", "/tf", "/tf_static"};
  return m;
}

// The exact bytes expected for sample(). The raw string opens right at the brace, so there is no
// leading newline, and it ends with one newline after the closing brace. The keys ended_at and
// calibration_output are absent rather than null, while empty lists are written as []. The version
// strings are literal, so a change of either version must be made here too.
constexpr char kRecording[] = R"({
  "schema_version": 2,
  "calibration_type": "hand_model",
  "run_id": "20260514T093012.345Z-kivo_studio-left-3fa9c01e",
  "source": "kivo_studio",
  "status": "recording",
  "started_at": "2026-05-14T09:30:12.345Z",
  "sdk_user_id": "alice",
  "device": {
    "type": "kivo_glove",
    "sn": "S1",
    "handedness": "left"
  },
  "versions": {
    "sdk": "2026.10.26",
    "caliber": "v0.8.0"
  },
  "privacy": {
    "redacted": false,
    "data_class": "raw_motion_data"
  },
  "full_recording": {
    "file": "full.mcap",
    "topics": [
      "/glove/emf_poses",
      "/tf",
      "/tf_static"
    ],
    "complete": true
  },
  "steps": [],
  "warnings": []
}
)";

TEST(CalibrationManifest, RecordingRunHasNoEndNorOutput) { EXPECT_EQ(manifest_text(sample()), kRecording); }

TEST(CalibrationManifest, FinishedRunKeepsTheKeyOrder) {
  auto m = sample();
  m.status = CalibrationStatus::Partial;
  m.ended_at = "2026-05-14T09:31:00.000Z";
  m.full_recording.complete = false;
  upsert_step(m, step(0, "pinch_index"));
  m.urdf_sha256 = std::string(64, 'a');
  m.warnings = {"no /tf messages were captured during calibration"};
  const std::string text = manifest_text(m);
  // Finds the first occurrence of a key. started_at and ended_at also occur inside the step, but
  // the top-level ones come earlier. If the top-level ended_at were left out, the search would
  // land in the step, after sdk_user_id, and the order check would fail.
  const auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\":"); };
  const char* order[] = {"schema_version", "calibration_type",   "run_id",  "source",   "status",  "started_at",
                         "ended_at",       "sdk_user_id",        "device",  "versions", "privacy", "full_recording",
                         "steps",          "calibration_output", "warnings"};
  // Starts at 1 because each round compares a key with the one before it. An absent first key
  // gives npos, the largest value, so the first comparison fails for it as well.
  for (std::size_t i = 1; i < std::size(order); ++i) {
    ASSERT_NE(at(order[i]), std::string::npos) << order[i];
    EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i - 1] << " before " << order[i];
  }
  const char* step_order[] = {"index",    "pose_name",        "started_at",       "ended_at", "file",
                              "attempts", "discarded_frames", "effective_frames", "complete"};
  // The step's keys are searched from here on, since started_at, ended_at, file and complete
  // already occur earlier in the text.
  const auto steps_at = text.find("\"steps\"");
  std::size_t last = steps_at;
  for (const char* k : step_order) {
    const auto p = text.find(std::string("\"") + k + "\":", steps_at);
    EXPECT_GT(p, last) << k;
    last = p;
  }
  // Setting urdf_sha256 is what brings in the calibration_output object. The search text includes
  // line breaks and indentation, so the layout is checked as well as the value.
  EXPECT_NE(text.find("\"calibration_output\": {\n    \"urdf_sha256\": \"" + std::string(64, 'a') + "\"\n  }"),
            std::string::npos);
  // Exactly one newline ends the file.
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
}

// Inserted as 2, 0, 1 and 0 again. The result must be 0, 1, 2, with the second entry for index 0
// replacing the first, so its complete flag goes from false to true.
TEST(CalibrationManifest, StepsSortedAndARepeatedIndexKeepsTheLater) {
  auto m = sample();
  upsert_step(m, step(2, "pinch_ring"));
  upsert_step(m, step(0, "pinch_index", false));
  upsert_step(m, step(1, "pinch_middle"));
  upsert_step(m, step(0, "pinch_index", true));
  ASSERT_EQ(m.steps.size(), 3u);
  EXPECT_EQ(m.steps[0].index, 0u);
  EXPECT_TRUE(m.steps[0].complete) << "the later entry";
  EXPECT_EQ(m.steps[1].index, 1u);
  EXPECT_EQ(m.steps[2].index, 2u);
}

TEST(CalibrationManifest, WrittenFileIsWhatPythonsJsonDumpsWrites) {
  kivo_testing::TempDir dir("kivo_manifest_");
  auto m = sample();
  upsert_step(m, step(0, "na\xc3\xafve"));
  m.warnings = {"a \"quoted\" warning"};
  ASSERT_TRUE(write_calibration_manifest(dir.path(), m));
  const fs::path file = dir.path() / "manifest.json";
  // Python parses the file, writes it again with an indent of 2 and raw non-ASCII text, adds a
  // newline, and exits with 0 only if the result equals the file. Its dictionaries keep insertion
  // order, so the key order survives the round trip.
  const std::string cmd =
      "python3 -c 'import json,sys; t=open(sys.argv[1],encoding=\"utf-8\").read(); "
      "sys.exit(0 if json.dumps(json.loads(t), indent=2, ensure_ascii=False) + \"\\n\" == t else 1)' '" +
      file.string() + "'";
  // The return value is a wait status, not an exit code, so it is taken apart with the wait
  // macros. On failure the manifest's text is printed.
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the manifest.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"manifest.json"}) << "no temporary file left";
}

TEST(CalibrationManifest, StaleTemporaryFileDoesNotStopTheWrite) {
  kivo_testing::TempDir dir("kivo_manifest_");
  // The unnamed stream closes at the end of this statement, so the stale file is complete before
  // the write starts. The test doesn't ask whether that file is still there afterwards.
  std::ofstream(dir.path() / ".manifest.json.0123456789abcdef0123456789abcdef.tmp") << "stale";
  ASSERT_TRUE(write_calibration_manifest(dir.path(), sample()));
  EXPECT_EQ(read(dir.path() / "manifest.json"), kRecording);
}

TEST(CalibrationManifest, FailedCallLeavesThePreviousFileAndNoTemporary) {
  using kivo_testing::FileCall;
  // Each round breaks one call of the write sequence in a fresh directory, so no round depends on
  // what an earlier one left behind.
  for (const FileCall fail : {FileCall::Open, FileCall::Write, FileCall::Fsync, FileCall::Rename}) {
    SCOPED_TRACE(kivo_testing::file_call_name(fail));
    kivo_testing::TempDir dir("kivo_manifest_");
    ASSERT_TRUE(write_calibration_manifest(dir.path(), sample()));
    // The status differs from the first write, so a manifest that had been replaced after all
    // could not equal kRecording.
    auto next = sample();
    next.status = CalibrationStatus::Failed;
    kivo_testing::FaultyFileOps ops(fail);
    {
      // The inner scope limits the faulty operations to this one write.
      kivo_core::ScopedFileOps installed(ops);
      auto r = write_calibration_manifest(dir.path(), next);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<CalibrationRecordingError::Io>());
      EXPECT_TRUE(r.error().to_string().starts_with("calibration recording I/O error: ")) << r.error().to_string();
    }
    EXPECT_EQ(read(dir.path() / "manifest.json"), kRecording);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"manifest.json"});
  }
}

TEST(CalibrationManifest, AWriterKilledAnywhereLeavesAWholeManifest) {
  kivo_testing::TempDir dir("kivo_manifest_");
  const auto a = sample();
  auto b = sample();
  b.status = CalibrationStatus::Failed;
  // The warnings alone add 64 * 200 = 12800 bytes. With such different lengths, a cut-off or mixed
  // file can equal neither text.
  b.warnings.assign(64, std::string(200, 'w'));  // a longer file than a
  ASSERT_TRUE(write_calibration_manifest(dir.path(), a));
  const std::string ta = manifest_text(a);
  const std::string tb = manifest_text(b);
  // The kill comes after a different number of writes each round: after two in round 0 and after
  // nine in round 7.
  for (int round = 0; round < 8; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // The child never leaves this loop by itself. It ends only by SIGKILL, so it runs no
      // destructors and can't remove the directory the parent still uses.
      for (int i = 0;; ++i) {
        (void)write_calibration_manifest(dir.path(), i % 2 ? b : a);
        // The negation uses the result of write, which keeps compilers from warning that it is
        // ignored.
        if (i == 1 + round) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child reports. The parent has closed its own write end, so a child that
    // died early gives 0 here and not a hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the writer is in its loop
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing writes to the directory any more, so the read below sees a
    // settled state.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string text = read(dir.path() / "manifest.json");
    EXPECT_TRUE(text == ta || text == tb) << "round " << round << ": " << text.size() << " bytes";
  }
}

}  // namespace
}  // namespace kivo_sdk::calibration_recording

namespace kivo_sdk::calibration_recording {
namespace {

TEST(AbandonedRuns, OnlyRunsLeftRecordingByNoLiveProcessAreMarked) {
  namespace fs = std::filesystem;
  kivo_testing::TempDir root("kivo_abandoned_runs_");
  // Writes a manifest with just four keys, with status in the middle and one earlier warning. That
  // makes it visible whether the sweep keeps the other values and their order.
  const auto run = [&](const std::string& id, const std::string& status) {
    fs::create_directories(root.path() / id);
    std::ofstream(root.path() / id / "manifest.json")
        << R"({"schema_version": 2, "run_id": ")" << id << R"(", "status": ")" << status
        << R"(", "warnings": ["earlier"]})"
        << "\n";
    return root.path() / id;
  };
  const fs::path dead = run("dead", "recording");
  const fs::path live = run("live", "recording");
  const fs::path done = run("done", "success");
  // A directory without a manifest must be passed over, not reported.
  fs::create_directories(root.path() / "empty");
  // The descriptor stays open across both sweeps, which keeps this run counted as live.
  const int held = hold_run_lock(live);
  ASSERT_GE(held, 0);
  // A lock file nobody holds is a dead run's too.
  const fs::path unheld = run("unheld", "recording");
  ::close(hold_run_lock(unheld));

  auto marked = mark_abandoned_runs(root.path());
  // The sweep's order isn't relied on; sorting puts dead before unheld.
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(marked, (std::vector<fs::path>{dead, unheld}));
  // Parsed as ordered_json because the plain json type sorts its keys and would hide a changed
  // order.
  const auto read = [](const fs::path& dir) {
    std::ifstream in(dir / "manifest.json");
    return nlohmann::ordered_json::parse(in);
  };
  const auto m = read(dead);
  EXPECT_EQ(m["status"], "abandoned");
  // The new warning goes after the existing one and doesn't replace it.
  EXPECT_EQ(m["warnings"],
            (nlohmann::ordered_json{"earlier", "the recording process ended before the run was finished"}));
  // The rest as it was, in its order.
  EXPECT_EQ(m.begin().key(), "schema_version");
  EXPECT_EQ(std::next(m.begin(), 2).key(), "status");
  EXPECT_EQ(read(live)["status"], "recording");
  EXPECT_EQ(read(done)["status"], "success");
  // Marked once: a second sweep finds nothing.
  EXPECT_TRUE(mark_abandoned_runs(root.path()).empty());
  ::close(held);
}

}  // namespace
}  // namespace kivo_sdk::calibration_recording
