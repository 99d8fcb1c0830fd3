// Whole runs of "calibrate_imu_mount" on a scripted glove: its hand side
// from the device, its streams and identification scripted, its results in
// the default user's parameter store and file under a temporary home.
#include "kivo_sdk/executors/calibrate_imu_mount/executor.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/imu_mount_recording.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "scripted.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {
namespace {

namespace fs = std::filesystem;
namespace gen = kivo_sdk::testing::imu_mount;
using device::ExecuteContext;
using device::KivoDevice;
using device::OperationResult;
using execute::feedback::ExecuteFeedback;
using kivo_core::access::kGet;
using testing::AttemptScript;
using testing::emf_frame;
using testing::protocol_items;
using testing::ScriptedIdentification;
using testing::ScriptedStreams;
using testing::TickingClock;
using Json = nlohmann::json;

// Serves as the device's serial number, as the name of the parameter file and as the expected "sn"
// in summary and meta.
constexpr char kSn[] = "GLOVE0001";

// Postcard writes a string as a varint length and then its bytes: "right" becomes 5, 'r', 'i',
// 'g', 'h', 't'. A single length byte holds for up to 127 characters; a longer text would need a
// real varint.
std::vector<std::uint8_t> postcard_text(const std::string& s) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// IMU samples (rest, motion) and EMF frames at 100 Hz over the same span,
// in time order.
std::vector<ImuMountStepStream> step_items(double t0 = 1.0) {
  auto imu = protocol_items(t0, 3.5, 2.0);
  std::vector<ImuMountStepStream> out;
  double next_emf = t0;
  for (auto& item : imu) {
    const double t = std::get<ImuMountSample>(item).t;
    // Merges by time, with the EMF frame first on a tie. From t0 = 1.0, an IMU sample at 1.0 is
    // preceded by the frame at 1.0; the next frame is due at 1.01, so a sample at 1.005 gets none
    // before it.
    while (next_emf <= t) {
      out.emplace_back(emf_frame(next_emf));
      next_emf += 0.01;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// A generated recording as the streams deliver it, shifted to start at t0.
std::vector<ImuMountStepStream> recording_items(const gen::Recording& rec, double t0) {
  std::vector<ImuMountStepStream> out;
  // One index serves all five EMF lists, and the times are taken from list 0. The lists must
  // therefore be equally long and sampled at the same instants.
  std::size_t k = 0;
  const std::size_t frames = rec.emf[0].size();
  // Taken by value, so the shift to t0 leaves the recording itself unchanged.
  for (ImuMountSample s : rec.imu) {
    s.t += t0;
    // Both sides are compared after the shift. Frames later than the last IMU sample are left out,
    // because the loop ends with the IMU data.
    while (k < frames && rec.emf[0][k].t + t0 <= s.t) {
      kivo_core::schemas::EmfPoseArray f;
      // Seconds to whole microseconds, 10.01 s giving 10010000. Rounding matters: a product just
      // below the whole number would lose a microsecond if it were truncated.
      f.header.timestamp_us = static_cast<std::uint64_t>(std::llround((rec.emf[0][k].t + t0) * 1e6));
      for (std::size_t r = 0; r < 5; ++r) {
        const auto& p = rec.emf[r][k];
        kivo_core::schemas::EmfPose pose;
        pose.pose.orientation = {static_cast<float>(p.orientation.x()), static_cast<float>(p.orientation.y()),
                                 static_cast<float>(p.orientation.z()), static_cast<float>(p.orientation.w())};
        pose.confidence = static_cast<float>(p.confidence);
        f.poses.push_back(pose);
      }
      out.emplace_back(std::move(f));
      ++k;
    }
    out.emplace_back(s);
  }
  return out;
}

// Turns a result into one comparable line: "ok", code and message for an ExecuteError, or the
// error's own text for other kinds. The width of 6 counts the "0x", so codes print with four hex
// digits, as in 0x4304.
std::string error_text(const OperationResult& r) {
  if (r) return "ok";
  const auto* e = r.error().get_if<SdkError::ExecuteError>();
  if (!e) return r.error().to_string();
  return fmt::format("{:#06x} {}", e->code, e->message);
}

// Element (r, c) is v[3r + c], so v[2] is (0, 2) and v[3] is (1, 0). at() throws on a list shorter
// than nine, so a missing array fails the test instead of giving a matrix of stray values.
Eigen::Matrix3d from_row_major(const std::vector<double>& v) {
  Eigen::Matrix3d m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = v.at(static_cast<std::size_t>(3 * r + c));
  return m;
}

// A right-hand glove with a fresh temporary home for each test. A test queues streams and
// identification answers, starts a run with run(request()), then looks at the jobs, the reports
// and the stored parameters. Streams, jobs and reports add up over several runs within one test.
class ImuMountExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // hand_client() also sets hand_, which is null until then, so this call must come before
    // put().
    auto client =
        kivo_sdk::testing::hand_client(hand_, {kivo_sdk::testing::entry("hand_side", kGet, 0x0C)}, kSn, glove_info());
    hand_->put("hand_side", postcard_text("right"));
    glove_ = KivoDevice::create(client, hub_);
  }

  static kivo_client::device::DeviceInfo glove_info() {
    kivo_client::device::DeviceInfo info;
    info.serial_number = kSn;
    info.model = 0x0001;
    return info;
  }

  ExecuteContext request() {
    // The progress callback captures the fixture. That holds because run() blocks until the
    // operation has finished.
    return ExecuteContext::create(glove_, "calibrate_imu_mount")
        .with_clock(clock_)
        .with_progress([this](const ExecuteFeedback& f) { on_feedback(f); });
  }
  static ExecuteContext with_text(ExecuteContext ctx, const char* name, const char* value) {
    ctx.params.insert_or_assign(name, params::ParamValue::from_string(value));
    return ctx;
  }

  virtual void on_feedback(const ExecuteFeedback& f) {
    // m_ stays locked while on_report_ runs, so a hook must not call reports(): it locks the same
    // non-recursive mutex and would deadlock.
    std::lock_guard l(m_);
    reports_.push_back(f);
    if (on_report_) on_report_(f);
  }

  OperationResult run(ExecuteContext ctx) {
    // The same identification and stream script go into each run, so a second run in a test goes
    // on with what the first has left queued.
    ImuMountDeps deps{ident_, streams_.opener()};
    auto done = runtime_.block_on(run_with(std::move(ctx), std::move(deps)));
    EXPECT_TRUE(done.ok());
    // A failed block_on holds no operation result to return, so an error stands in for it and the
    // caller's own checks still work.
    if (!done) return kivo::err(SdkError::Internal{"block_on failed"});
    return std::move(done).value();
  }

  std::vector<ExecuteFeedback> reports(std::string_view state) {
    // Copies are returned under the lock, so the caller can read them without holding it. Reports
    // without a "state" do not match.
    std::lock_guard l(m_);
    std::vector<ExecuteFeedback> out;
    for (const auto& r : reports_)
      if (r.get_string("state") == std::string(state)) out.push_back(r);
    return out;
  }

  fs::path params_file() const { return home_.sdk() / "params" / fmt::format("{}.toml", kSn); }

  // Declared first and so destroyed last: the temporary home outlasts the glove and the runtime
  // that may still use it.
  kivo_sdk::testing::TempHome home_;
  std::shared_ptr<hub::Hub> hub_ = hub::Hub::create([](std::uint8_t) { return hub::VirtualTable{}; });
  kivo::rt::Runtime runtime_ =
      kivo::rt::Runtime::multi_thread({.thread_name = "imu-mount-test", .worker_threads = 2}).value();
  kivo_sdk::testing::ScriptedHand* hand_ = nullptr;
  KivoDevice::Ptr glove_;
  std::shared_ptr<TickingClock> clock_ = std::make_shared<TickingClock>();
  std::shared_ptr<ScriptedIdentification> ident_ = std::make_shared<ScriptedIdentification>();
  ScriptedStreams streams_;
  std::mutex m_;
  std::vector<ExecuteFeedback> reports_;
  // An optional hook, to be set before run(). It is called within the run, so it can act at an
  // exact point of a step.
  std::function<void(const ExecuteFeedback&)> on_report_;
};

TEST_F(ImuMountExecutorTest, PalmAndThumbAreStoredRowMajorWithMetaAndSummary) {
  // One queued stream for each of the two steps. The palm is on by default, so naming the thumb
  // alone still gives two.
  streams_.add({step_items()});
  streams_.add({step_items()});
  auto r = run(with_text(request(), "fingers", "thumb").with_param("rho", 0.25));
  ASSERT_TRUE(r) << error_text(r);
  // The thumb is recorded before the palm, whereas the key lists in the summary below are
  // alphabetical.
  EXPECT_EQ(streams_.topics(), (std::vector<std::string>{"imu_raw/thumb", "imu_raw/palm"}));

  // The identification saw each step's recording, the thumb with the right
  // glove's sign, the palm with +1.
  const auto jobs = ident_->jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].target, Target::Thumb);
  EXPECT_EQ(jobs[0].grav_up_sign, -1.0);
  EXPECT_EQ(jobs[1].target, Target::Palm);
  EXPECT_EQ(jobs[1].grav_up_sign, 1.0);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.rho, 0.25);
    EXPECT_GE(job.imu, 400u);
    ASSERT_EQ(job.emf.size(), 5u);
    EXPECT_GT(job.emf[0], 0u);
    EXPECT_GE(job.first_emf_t, job.first_imu_t);  // EMF lists start at the recording start
    // Frames come every 10 ms, so the first one at or after the start lies at most one period
    // later; the extra 0.1 ms takes up rounding.
    EXPECT_LT(job.first_emf_t, job.first_imu_t + 0.0101);
  }

  const Json summary = Json::parse(r->data().value());
  EXPECT_EQ(summary["store_keys"],
            Json::parse(R"(["imu_mount.palm.b_palm_planted", "imu_mount.thumb.{r_dh_imu,r_rx_imu}"])"));
  EXPECT_EQ(summary["steps_done"], Json::parse(R"(["palm", "thumb"])"));
  EXPECT_EQ(summary["sdk_user"], "");
  EXPECT_EQ(summary["sn"], kSn);
  EXPECT_EQ(r->result->first, "calibrate_imu_mount");
  // Compact, keys ascending, NaN as null.
  const std::string text = *r->data();
  EXPECT_EQ(text.find(' '), std::string::npos);
  // rfind from position 0 is a prefix test: with ascending keys "created" has to open the text.
  EXPECT_EQ(text.rfind("{\"created\":\"", 0), 0u) << text;
  EXPECT_NE(text.find("\"rx_res_p90_deg\":null"), std::string::npos) << text;
  EXPECT_EQ(summary["quality"]["palm"]["used_per_finger"], Json::parse("[900,899,898,897]"));
  EXPECT_EQ(summary["quality"]["thumb"]["rx_n"], 812);
  EXPECT_EQ(summary["quality"]["thumb"].size(), 15u);
  EXPECT_EQ(summary["quality"]["palm"].size(), 9u);

  // The file: three arrays of nine floats, row 0 first, and the meta text.
  ASSERT_TRUE(fs::is_regular_file(params_file()));
  const toml::table file = toml::parse_file(params_file().string());
  // A missing key gives an empty list, which the size check or from_row_major() then turns into a
  // failure.
  auto array = [&](const char* key) {
    std::vector<double> v;
    if (const auto* a = file.at_path(key).as_array())
      for (const auto& x : *a) v.push_back(x.value<double>().value());
    return v;
  };
  const auto thumb = testing::finger_result();
  // A tolerance close to double precision: the values must pass through the text file without
  // being shortened.
  EXPECT_TRUE(from_row_major(array("imu_mount.thumb.r_dh_imu")).isApprox(thumb.mount.r_dh, 1e-15));
  EXPECT_TRUE(from_row_major(array("imu_mount.thumb.r_rx_imu")).isApprox(thumb.rx.r_rx, 1e-15));
  const auto palm = array("imu_mount.palm.b_palm_planted");
  ASSERT_EQ(palm.size(), 9u);
  // A transposed matrix would have element (2, 0) here.
  EXPECT_EQ(palm[2], testing::palm_result().r_palm(0, 2));  // row-major: (0, 2) third
  EXPECT_TRUE(from_row_major(palm).isApprox(testing::palm_result().r_palm, 1e-15));
  const Json meta = Json::parse(file.at_path("imu_mount.meta").value<std::string>().value());
  EXPECT_EQ(meta["source"], "calibrate_imu_mount");
  EXPECT_EQ(meta["fingers"], Json::parse(R"(["thumb"])"));
  EXPECT_EQ(meta["grav_rule"], "right: -1");
  EXPECT_EQ(meta["grav_up_sign"], -1.0);
  EXPECT_EQ(meta["palm"], true);
  EXPECT_EQ(meta["rho"], 0.25);
  EXPECT_EQ(meta["sdk_version"], "2026.10.26");
  EXPECT_EQ(meta["sn"], kSn);
  // Summary and meta must carry the same time stamp and quality, so the two can be matched to one
  // run.
  EXPECT_EQ(meta["created"], summary["created"]);
  EXPECT_EQ(meta["quality"], summary["quality"]);
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The ten keys are the ones checked above, so an added key shows up here.
  EXPECT_EQ(keys.size(), 10u);

  // Progress: per step waiting, recording, solving, done; steps numbered.
  const auto done = reports("step_done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(*done[0].get_string("step_name"), "thumb");
  EXPECT_EQ(*done[0].get_u32("attempt"), 1u);
  EXPECT_EQ(*done[0].get_u32("rx_n"), 812u);
  EXPECT_EQ(*done[1].get_string("step_name"), "palm");
  // The step index counts from 0 and the attempt from 1: the second of two steps has index 1.
  EXPECT_EQ(*done[1].get_u32("step_index"), 1u);
  EXPECT_EQ(*done[1].get_u32("step_total"), 2u);
  EXPECT_EQ(*done[1].get_u32("n_pairs"), 900u);
  const auto solving = reports("solving");
  ASSERT_EQ(solving.size(), 2u);
  EXPECT_EQ(*solving[0].get_u32("imu_frames"), jobs[0].imu);
  EXPECT_FALSE(reports("waiting_rest").empty());
  EXPECT_FALSE(reports("recording").empty());
}

TEST_F(ImuMountExecutorTest, FailedIdentificationIsRetriedWithFreshStreams) {
  // Answers the first identification with an error; once the script is used up, the default result
  // follows.
  ident_->script(kivo::err(IdentificationError::Message{"only 1 motion phase(s) detected"}));
  streams_.add({step_items()});
  // The later start time tells the two attempts apart: samples kept from the first would begin
  // near 1 s, not at 20 s.
  streams_.add({step_items(20.0)});
  auto r = run(with_text(request(), "fingers", "thumb").with_param("palm", false));
  ASSERT_TRUE(r) << error_text(r);
  // A retry subscribes to the same topic again instead of reading on from the old stream.
  EXPECT_EQ(streams_.topics(), (std::vector<std::string>{"imu_raw/thumb", "imu_raw/thumb"}));
  const auto failed = reports("step_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].get_u32("attempt"), 1u);
  EXPECT_EQ(*failed[0].get_string("message"), "identification failed: only 1 motion phase(s) detected");
  const auto done = reports("step_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(*done[0].get_u32("attempt"), 2u);
  // The second attempt recorded from scratch.
  EXPECT_GE(ident_->jobs().at(1).first_imu_t, 20.0);
}

TEST_F(ImuMountExecutorTest, ThirdFailureEndsTheRunAndNothingIsWritten) {
  // Three errors and three streams use up the attempts of the index step, so the thumb step is not
  // reached.
  for (int i = 0; i < 3; ++i) {
    ident_->script(kivo::err(IdentificationError::AxisSpread{0.1}));
    streams_.add({step_items()});
  }
  auto r = run(with_text(request(), "fingers", "index,thumb"));
  // The ending is built from the error's own to_string(), so the test does not fix its wording.
  EXPECT_EQ(error_text(r), "0x4304 step 'index' failed 3 times: " +
                               IdentificationError(IdentificationError::AxisSpread{0.1}).to_string());
  EXPECT_EQ(reports("step_failed").size(), 3u);
  EXPECT_FALSE(fs::exists(params_file()));
  EXPECT_FALSE(glove_->param_store()->get("imu_mount.index.r_dh_imu"));
  EXPECT_FALSE(glove_->param_store()->get("imu_mount.meta"));
}

TEST_F(ImuMountExecutorTest, AStepThatIsNeverCompleteTimesOutAfterItsDeadline) {
  // A second sweep of 49° never completes a finger recording.
  ident_->summary = [](std::span<const ImuMountSample>) {
    kf_calib::ImuRecordingSummary s;
    // The summary is the same whatever was recorded, so the state cannot change with more data:
    // recording begins, but no job reaches the identification.
    s.phases = {{0, 1, 60.0}, {1, 2, 49.0}};
    s.trailing_rest_s = 3.0;
    return s;
  };
  streams_.add({step_items()});  // then nothing more arrives
  // The request carries the TickingClock, so the 120 s are not spent in real time.
  auto r = run(with_text(request(), "fingers", "thumb"));
  EXPECT_EQ(error_text(r), "0x4301 step 'thumb' timed out after 120s");
  EXPECT_TRUE(ident_->jobs().empty());
  EXPECT_FALSE(reports("recording").empty());
}

TEST_F(ImuMountExecutorTest, StreamsThatEndCloseTheStep) {
  // The true closes the queue after its items. One second of rest without motion cannot complete
  // the step, so the executor meets the end of the stream.
  streams_.add({protocol_items(1.0, 1.0, 0.0), true});
  EXPECT_EQ(error_text(run(with_text(request(), "fingers", "thumb"))), "0x4302 stream closed during step 'thumb'");
}

TEST_F(ImuMountExecutorTest, SubscriptionFailures) {
  // The scripted message must come through unchanged behind the name of the topic.
  streams_.fail("imu_raw/palm", "Path not found: imu_raw/palm");
  EXPECT_EQ(error_text(run(with_text(request(), "fingers", ""))),
            "0x4306 subscribe 'imu_raw/palm': Path not found: imu_raw/palm");
}

TEST_F(ImuMountExecutorTest, PendingCancellationWinsOverQueuedData) {
  streams_.add({step_items()});
  auto ctx = with_text(request(), "fingers", "thumb");
  // Cancelled before the run starts, with a complete recording ready. The empty job list shows
  // that the queued data was not used to finish the step.
  ctx.cancel_token().cancel();
  EXPECT_EQ(error_text(run(std::move(ctx))), "0x4103 calibrate_imu_mount cancelled");
  EXPECT_TRUE(ident_->jobs().empty());
}

TEST_F(ImuMountExecutorTest, CancelWhileWaitingForData) {
  streams_.add({});  // an open queue with nothing in it
  // With the system clock the step's deadline is two minutes away, so the cancellation ends the
  // wait and not a timeout.
  auto ctx = with_text(request(), "fingers", "thumb").with_clock(execute::system_executor_clock());
  auto token = ctx.cancel_token();
  // A mutex of its own: the hook runs with the fixture's m_ already held.
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false;
  on_report_ = [&](const ExecuteFeedback& f) {
    if (f.get_string("state") != std::string("waiting_rest")) return;
    std::lock_guard l(m);
    waiting = true;
    cv.notify_all();
  };
  std::thread canceller([&] {
    std::unique_lock l(m);
    // The predicate covers a report that arrives before this thread starts to wait; without it
    // that notification would be lost.
    cv.wait(l, [&] { return waiting; });
    token.cancel();
  });
  const auto r = run(std::move(ctx));
  canceller.join();
  EXPECT_EQ(error_text(r), "0x4103 calibrate_imu_mount cancelled");
}

TEST_F(ImuMountExecutorTest, ARunOfOneFingerKeepsTheOtherStepsQuality) {
  // Five fingers and the palm, one stream each: the default request runs all six steps.
  for (int i = 0; i < 6; ++i) streams_.add({step_items()});
  ASSERT_TRUE(run(request()));
  EXPECT_EQ(streams_.topics().size(), 6u);
  streams_.add({step_items()});
  auto r = run(with_text(request(), "fingers", "thumb").with_param("palm", false));
  ASSERT_TRUE(r) << error_text(r);
  const Json summary = Json::parse(r->data().value());
  EXPECT_EQ(summary["steps_done"], Json::parse(R"(["thumb"])"));
  // The summary covers this run alone, while the stored meta below merges the new thumb entry into
  // the quality of the earlier run.
  EXPECT_EQ(summary["quality"].size(), 1u);
  EXPECT_EQ(summary["store_keys"], Json::parse(R"(["imu_mount.thumb.{r_dh_imu,r_rx_imu}"])"));
  const auto text = glove_->param_store()->get("imu_mount.meta")->value<std::string>().value();
  const Json meta = Json::parse(text);
  std::vector<std::string> names;
  for (auto it = meta["quality"].begin(); it != meta["quality"].end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"index", "middle", "palm", "pinky", "ring", "thumb"}));
  // "fingers" and "palm" describe the latest run, even though "quality" still holds all six steps.
  EXPECT_EQ(meta["fingers"], Json::parse(R"(["thumb"])"));
  EXPECT_EQ(meta["palm"], false);
}

TEST_F(ImuMountExecutorTest, AnUnreadableOldMetaIsIgnored) {
  // Valid JSON, but with an array where the quality object belongs. The run must succeed and start
  // a new object holding just "ring".
  ASSERT_TRUE(glove_->param_store()->set("imu_mount.meta", toml::value<std::string>("{\"quality\": [1, 2]}")));
  streams_.add({step_items()});
  auto r = run(with_text(request(), "fingers", "ring").with_param("palm", false));
  ASSERT_TRUE(r) << error_text(r);
  const Json meta = Json::parse(glove_->param_store()->get("imu_mount.meta")->value<std::string>().value());
  EXPECT_EQ(meta["quality"].size(), 1u);
  EXPECT_TRUE(meta["quality"].contains("ring"));
}

TEST_F(ImuMountExecutorTest, UserSwitchedBeforeWriting) {
  streams_.add({step_items()});
  const auto store = glove_->param_store();
  on_report_ = [&](const ExecuteFeedback& f) {
    // "step_done" comes after the solving and before anything is written, so the switch falls
    // exactly between the two.
    if (f.get_string("state") == std::string("step_done")) store->rebind_user("someone", toml::table{});
  };
  const auto r = run(with_text(request(), "fingers", "thumb").with_param("palm", false));
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<SdkError::ExecuteError>();
  ASSERT_NE(e, nullptr) << r.error().to_string();
  EXPECT_EQ(e->code, 0x4308u);
  // The store is still bound to the other user, so asking it again yields the same message the
  // executor met.
  EXPECT_EQ(e->message, store->ensure_user("").error().to_string());
  EXPECT_FALSE(fs::exists(params_file()));
}

TEST_F(ImuMountExecutorTest, ParamsFileThatIsADirectoryFailsTheSave) {
  // A directory in the place of the file makes the save fail after the step itself has succeeded.
  fs::create_directories(params_file());
  streams_.add({step_items()});
  const auto r = run(with_text(request(), "fingers", "thumb").with_param("palm", false));
  // Compares the prefix alone and leaves the reason after it open.
  EXPECT_EQ(error_text(r).rfind("0x4307 save params: ", 0), 0u) << error_text(r);
  EXPECT_TRUE(fs::is_directory(params_file()));
}

TEST_F(ImuMountExecutorTest, HandSideComesFromTheGlove) {
  // The match is case-sensitive, so "Left" is refused. The value is changed after the glove was
  // created and still decides the run, so the side is read from the device then.
  hand_->put("hand_side", postcard_text("Left"));
  EXPECT_EQ(error_text(run(request())), "0x4309 unexpected hand_side value \"Left\" (expected \"left\" or \"right\")");
  hand_->put("hand_side", postcard_text("left"));
  streams_.add({step_items()});
  ASSERT_TRUE(run(with_text(request(), "fingers", "pinky").with_param("palm", false)));
  // A left glove gives +1 where the right one in the first test gives -1.
  EXPECT_EQ(ident_->jobs().at(0).grav_up_sign, 1.0);
  // Counted over both runs: the refused one had not opened a stream.
  EXPECT_TRUE(streams_.topics().size() == 1u);
}

TEST_F(ImuMountExecutorTest, GeneratedRecordingsWithTheGloveAlgorithms) {
  // The finger protocol with a rest long enough to start the recording, and
  // the planted-palm motion; mounts known.
  gen::FingerProtocol finger;
  finger.rest(3.5).flex(3, 60 * gen::kDeg, 1.5).rest(2.5).abduct(4, 25 * gen::kDeg, 0.9).rest(2.5);
  // A fixed seed, so the mounts to be found are the same from run to run.
  std::mt19937 rng(94);
  gen::FingerSetup thumb;
  thumb.finger = 0;
  thumb.r_dh = gen::random_rotation(rng);
  thumb.r_rx = gen::random_rotation(rng);
  gen::PalmSetup palm;
  palm.rest = 3.0;
  palm.b_palm = gen::random_rotation(rng);
  // Queued in the order of the steps, thumb and then palm, at start times far apart.
  streams_.add({recording_items(gen::record_finger(finger, thumb), 10.0)});
  streams_.add({recording_items(gen::record_palm(palm), 100.0)});

  // run() would pass the scripted identification, so the run is started here with the real
  // algorithms and the same scripted streams.
  ImuMountDeps deps{default_imu_mount_identification(), streams_.opener()};
  auto done = runtime_.block_on(
      run_with(with_text(request(), "fingers", "thumb").with_param("grav_up_sign", 1.0), std::move(deps)));
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(*done) << error_text(*done);

  const auto store = glove_->param_store();
  auto stored = [&](const char* key) {
    std::vector<double> v;
    const params::TomlNode node = store->get(key);
    if (node && node->as_array())
      for (const auto& x : *node->as_array()) v.push_back(x.value<double>().value_or(NAN));
    return from_row_major(v);
  };
  // The mounts are estimated from motion here, not copied from a script, so they are compared by
  // angle, with 2° allowed.
  EXPECT_LT(gen::angle_between_deg(stored("imu_mount.thumb.r_dh_imu"), thumb.r_dh), 2.0);
  EXPECT_LT(gen::angle_between_deg(stored("imu_mount.thumb.r_rx_imu"), thumb.r_rx), 2.0);
  EXPECT_LT(gen::angle_between_deg(stored("imu_mount.palm.b_palm_planted"), palm.b_palm), 2.0);
  const auto done_reports = reports("step_done");
  ASSERT_EQ(done_reports.size(), 2u);
  EXPECT_EQ(done_reports[0].get_bool("grav_flip"), false);
}

}  // namespace
}  // namespace kivo_sdk::executors::calibrate_imu_mount
