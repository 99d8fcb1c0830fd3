// The calibrate_tactile operation over a scripted glove and scripted steps
// (collection writes small bags, training writes a marker model): the
// parameters, the per-glove lock, the prompts, the quality warnings,
// cancellation, the user check and the summary; promotion is the real one.
#include "kivo_sdk/executors/calibrate_tactile/executor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kivo_client/stream/payload.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "support/memory_hub.hpp"

namespace kivo_sdk::executors::calibrate_tactile {
namespace {

namespace fs = std::filesystem;
namespace tc = kivo_tactile_calibrator;
using device::ExecuteContext;
using device::KivoDevice;
using execute::feedback::ExecuteFeedback;

// Drives the calibration operation with scripted collection, training and verification, while run
// directories, promotion and stored parameters are real files in a temporary home. The fixture's
// services write small bags and a marker model where the later steps look for them, and optional
// hooks let a test act in the middle of a step. Progress records and collected pose names gather
// in the fixture under one mutex. Tests set outcome and the hooks before run(), then inspect the
// result, the records and the files left behind.
constexpr char kSn[] = "GLOVE0001";

// The arrays are flat, frame after frame: 60 frames give 60 times, 60 * 20 = 1200 joint values and
// 60 * 744 = 44640 pressures.
tc::CalibrationBag small_bag(const std::string& pose) {
  tc::CalibrationBag b;
  b.pose = pose;
  b.hand_side = "left";
  b.recorded_at = "2026-01-02T03:04:05Z";
  b.frames = 60;
  for (std::uint32_t i = 0; i < b.frames; ++i) {
    b.t.push_back(0.01 * i);
    for (std::size_t j = 0; j < 20; ++j) b.qpos.push_back(0.001 * i + 0.01 * j);
    // The pressure changes with both frame and cell in a cycle from 0 to 8; frame 1, cell 10 gives
    // 11 % 9 = 2.
    for (std::size_t k = 0; k < 744; ++k) b.pressure.push_back(static_cast<float>((i + k) % 9));
  }
  return b;
}

class CalibrateTactileTest : public ::testing::Test {
 protected:
  // The user comes first because data_dir() and the model paths are built from user_. The same
  // serial number goes to the client and its device info, so those paths match the glove.
  void SetUp() override {
    auto user = users::create_user("Tess", std::nullopt, std::nullopt);
    ASSERT_TRUE(user) << user.error().to_string();
    user_ = user->user_id;
    ASSERT_TRUE(users::make_user_current(user_));
    kivo_sdk::testing::ScriptedHand* hand = nullptr;
    kivo_client::device::DeviceInfo info;
    info.serial_number = kSn;
    info.model = 0x0001;
    glove_ = KivoDevice::create(kivo_sdk::testing::hand_client(hand, {}, kSn, info), hub_);
  }

  fs::path data_dir() const { return *home::user_calibration_data_dir(user_, kSn); }

  // Scripted steps: each collection writes a bag where the real one would.
  Services services() {
    Services s;
    s.collect = [this](const KivoDevice::Ptr&,
                       const tactile::CollectRequest& r) -> kivo::Result<tactile::CollectOutcome, SdkError> {
      {
        // The lock covers only the append and is released before the hook runs, so a hook that
        // takes m_ cannot deadlock here.
        std::lock_guard l(m_);
        collected_.push_back(r.pose);
      }
      if (during_collect) during_collect(r);
      const fs::path path = tactile::collect_bag_path(data_dir(), r.step, r.pose, r.output);
      EXPECT_TRUE(tc::write_calibration_bag(path, small_bag(r.pose)));
      // The shared outcome is copied for each pose, so a change made by a test applies to every
      // collection and only the bag path differs.
      tactile::CollectOutcome o = outcome;
      o.bag_path = path;
      return o;
    };
    s.train = [this](const tactile::TrainRequest& r) -> kivo::Result<tc::TrainOutput, SdkError> {
      // A hook that returns an error ends training before any model is written; nullopt lets the
      // step go on.
      if (during_train) {
        auto stop = during_train(r);
        if (stop) return kivo::err(*stop);
      }
      const fs::path dir = data_dir() / *r.run_path / tactile::kTrainedModelDir;
      fs::create_directories(dir);
      // The temporary stream closes at the end of this statement, so the file is complete before
      // verification looks for it.
      std::ofstream(dir / "contact.json") << "trained";
      tc::TrainOutput out;
      out.alive_taxels = 700;
      out.epochs = r.max_epoch;
      out.best_val_loss = 0.25f;
      out.dead_pct = 5.5f;
      return out;
    };
    s.verify = [this](const fs::path& dir) -> tc::TactileResult<tc::ContactModelCheck> {
      EXPECT_TRUE(fs::exists(dir / "contact.json"));
      if (during_verify) during_verify();
      // The count of 690 differs from training's 700, so the summary shows which step each number
      // came from.
      return tc::ContactModelCheck{690, true, true};
    };
    return s;
  }

  ExecuteContext context() {
    return ExecuteContext::create(glove_, "calibrate_tactile").with_progress([this](const ExecuteFeedback& r) {
      std::lock_guard l(m_);
      records_.push_back(r);
    });
  }

  // The outer result only tells that the task finished; the value returned is the operation's own
  // success or error.
  device::OperationResult run(ExecuteContext ctx) {
    auto done = rt_.block_on(make_executor(services())(std::move(ctx)));
    EXPECT_TRUE(done.ok());
    return std::move(done).value();
  }

  // Neighbouring equal states are folded into one, so collect, collect, pose_ok reads as collect,
  // pose_ok. Tests can then compare the sequence without counting progress records.
  std::vector<std::string> states() {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      const std::string s = *r.get_string("state");
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  // Only the names are returned, in no fixed order, so tests check that there is a single entry
  // before using the first. A missing directory gives an empty list, where the iterator would
  // throw.
  std::vector<fs::path> runs() const {
    std::vector<fs::path> out;
    if (!fs::exists(data_dir())) return out;
    for (const auto& e : fs::directory_iterator(data_dir())) out.push_back(e.path().filename());
    return out;
  }

  kivo_sdk::testing::TempHome home_;
  std::string user_;
  std::shared_ptr<kivo_sdk::testing::MemoryHub> hub_ = std::make_shared<kivo_sdk::testing::MemoryHub>();
  KivoDevice::Ptr glove_;
  // These defaults give 60 paired frames and a review without warnings; tests change single fields
  // to provoke one.
  tactile::CollectOutcome outcome{{}, 100, 100, 0, 0, 0, 60, 0.0f, 8.0f, false, true};
  std::function<void(const tactile::CollectRequest&)> during_collect;
  std::function<std::optional<SdkError>(const tactile::TrainRequest&)> during_train;
  std::function<void()> during_verify;
  // Guards collected_ and records_, which the operation's steps and progress callback fill while
  // the runtime's worker threads exist.
  std::mutex m_;
  std::vector<std::string> collected_;
  std::vector<ExecuteFeedback> records_;
  // Declared last so that it is destroyed first, while the mutex, the records and the hooks that
  // its tasks may use still exist.
  kivo::rt::Runtime rt_ = kivo::rt::Runtime::multi_thread({.thread_name = "tactile-test", .worker_threads = 2}).value();
};

TEST_F(CalibrateTactileTest, ParametersAreCheckedInOrder) {
  struct Case {
    const char* name;
    std::function<ExecuteContext(ExecuteContext)> with;
    const char* error;  // empty: accepted
    float seconds;
    std::uint32_t epochs;
  };
  // The limits are tested on both sides: 3600 s passes and 3600.5 s fails. NaN gets the message
  // about being finite, not the one about being positive, and text counts as not given, which
  // leaves 30 s.
  const Case cases[] = {
      {"defaults", [](ExecuteContext c) { return c; }, "", 30.0f, 60},
      {"3600 s", [](ExecuteContext c) { return std::move(c).with_param("seconds_per_pose", 3600.0); }, "", 3600.0f, 60},
      {"3600.5 s", [](ExecuteContext c) { return std::move(c).with_param("seconds_per_pose", 3600.5); },
       "Internal error: calibrate_tactile: seconds_per_pose must be ≤ 3600", 0, 0},
      {"0 s", [](ExecuteContext c) { return std::move(c).with_param("seconds_per_pose", 0.0f); },
       "Internal error: calibrate_tactile: seconds_per_pose must be > 0", 0, 0},
      {"NaN s", [](ExecuteContext c) { return std::move(c).with_param("seconds_per_pose", std::nan("")); },
       "Internal error: calibrate_tactile: seconds_per_pose must be finite", 0, 0},
      {"text s",
       [](ExecuteContext c) {
         c.params["seconds_per_pose"] = params::ParamValue::from_string("5");
         return c;
       },
       "", 30.0f, 60},
      {"2.5 epochs", [](ExecuteContext c) { return std::move(c).with_param("epochs", 2.5); },
       "Internal error: calibrate_tactile: epochs must be a whole number", 0, 0},
      {"10001 epochs", [](ExecuteContext c) { return std::move(c).with_param("epochs", std::uint32_t{10001}); },
       "Internal error: calibrate_tactile: epochs must be ≤ 10000", 0, 0},
      {"0 epochs", [](ExecuteContext c) { return std::move(c).with_param("epochs", std::uint32_t{0}); },
       "Internal error: calibrate_tactile: epochs must be ≥ 1", 0, 0},
      {"5 epochs", [](ExecuteContext c) { return std::move(c).with_param("epochs", std::uint32_t{5}); }, "", 30.0f, 5},
      {"negative sensitivity", [](ExecuteContext c) { return std::move(c).with_param("sensitivity", -1.0); },
       "Internal error: calibrate_tactile: sensitivity must be positive and finite", 0, 0},
      {"sensitivity without install",
       [](ExecuteContext c) { return std::move(c).with_param("install", false).with_param("sensitivity", 1.5); },
       "Internal error: calibrate_tactile: sensitivity only applies when install=true", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_params(c.with(context()));
    // Rows that expect an error stop here, so their zero seconds and epochs are never compared.
    if (*c.error != '\0') {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->seconds_per_pose, c.seconds);
    EXPECT_EQ(p->epochs, c.epochs);
  }
}

TEST_F(CalibrateTactileTest, OneRunPerGloveAndParametersBeforeTheLock) {
  // The lock is held until the test ends, so both runs below meet a glove that is already in use.
  auto held = TactileCalibrationLock::acquire(*glove_);
  ASSERT_TRUE(held);
  auto second = run(context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "Tactile calibration already in progress for device 'hand'. Please wait for the current calibration to "
            "complete.");
  // Getting the parameter error while the lock is still held shows that the parameters are read
  // first.
  auto bad = run(context().with_param("install", false).with_param("sensitivity", 1.5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Internal error: calibrate_tactile: sensitivity only applies when install=true");
  EXPECT_TRUE(collected_.empty());
}

TEST_F(CalibrateTactileTest, APoseRedoneAndAnAbortLeaveThePartialRun) {
  std::vector<std::pair<std::string, nlohmann::json>> asked;
  auto ctx = context().with_prompt_handler([&](const std::string& state, const std::string& json) -> std::uint8_t {
    asked.emplace_back(state, nlohmann::json::parse(json));
    // The current prompt is already in the list, so a count of 1 means that this is the first
    // review.
    const std::size_t reviews =
        std::count_if(asked.begin(), asked.end(), [](auto& a) { return a.first == "pose_review"; });
    const std::size_t readies =
        std::count_if(asked.begin(), asked.end(), [](auto& a) { return a.first == "pose_ready"; });
    if (state == "pose_review" && reviews == 1) return 1;  // the first pose again
    // The redone pose asks for readiness again, so the prompts are first pose, first pose again,
    // second pose, third pose; the fourth one belongs to the third pose.
    if (state == "pose_ready" && readies == 4) return 2;   // the third pose: abort
    return 0;
  });
  auto r = run(std::move(ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Execute error [calibrate_tactile] (0x4103): calibrate_tactile aborted by user");
  EXPECT_EQ(collected_, (std::vector<std::string>{"four_finger_L_thumb_in", "four_finger_L_thumb_in", "claw_curl"}));
  ASSERT_EQ(runs().size(), 1u);
  const fs::path partial = data_dir() / runs()[0];
  EXPECT_TRUE(partial.string().ends_with(".partial"));
  auto bags = tc::list_calibration_bags(partial);
  ASSERT_TRUE(bags);
  // Three collections leave two bags, because the repeated pose replaces its earlier bag.
  ASSERT_EQ(bags->size(), 2u);
  // The JSON library keeps object keys sorted, so the dumped text is stable whatever order the
  // keys were sent in.
  EXPECT_EQ(asked[0].second.dump(),
            R"({"seconds_per_pose":30.0,"step_index":0,"step_name":"four_finger_L_thumb_in","step_total":4})");
  EXPECT_EQ(asked[1].second.dump(),
            R"({"paired_frames":60,"step_index":0,"step_name":"four_finger_L_thumb_in","step_total":4,"warnings":[]})");
}

TEST_F(CalibrateTactileTest, ThreeQualityProblemsAreReviewedInOrder) {
  outcome.tactile_flat = true;
  outcome.joints_moved = false;
  // The fraction is shown as a percentage, so 0.75 becomes the "75%" in the third warning.
  outcome.drop_fraction = 0.75f;
  std::vector<nlohmann::json> reviews;
  auto ctx = context().with_prompt_handler([&](const std::string& state, const std::string& json) -> std::uint8_t {
    if (state != "pose_review") return 0;
    reviews.push_back(nlohmann::json::parse(json));
    // Answering 2 aborts at the first review, which is why exactly one is recorded.
    return 2;
  });
  auto r = run(std::move(ctx));
  ASSERT_FALSE(r);
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0]["warnings"],
            nlohmann::json::array({
                "no tactile signal (pressure dynamic range ~0) — is the glove worn and powered?",
                "joints did not move — was the motion actually performed?",
                "75% of frames dropped (no fresh pose pairing) — check the pose stream",
            }));
  EXPECT_EQ(states(), (std::vector<std::string>{"collect"}));  // no pose_ok
}

TEST_F(CalibrateTactileTest, CancellingDuringTrainingIsTheCancelledError) {
  auto ctx = context();
  // The token is taken before the context is moved into the run, and the hook cancels the run
  // through it.
  auto token = ctx.cancel_token();
  during_train = [&](const tactile::TrainRequest& r) -> std::optional<SdkError> {
    token.cancel();
    EXPECT_TRUE(r.cancelled());
    return SdkError::Internal{"tactile calibration: training cancelled"};
  };
  auto r = run(std::move(ctx));
  ASSERT_FALSE(r);
  // The cancellation replaces the training step's own internal error. The code equals that of a
  // user abort; only the text differs.
  EXPECT_EQ(r.error().to_string(), "Execute error [calibrate_tactile] (0x4103): calibrate_tactile cancelled");
}

TEST_F(CalibrateTactileTest, WithoutInstallTheModelStaysInTheRun) {
  auto r = run(context().with_param("install", false).with_param("epochs", std::uint32_t{7}));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto summary = nlohmann::json::parse(*r->data());
  ASSERT_EQ(runs().size(), 1u);
  const std::string run_name = runs()[0].string();
  // A finished run has lost the ".partial" suffix that an aborted one keeps.
  EXPECT_TRUE(run_name.starts_with("run_") && !run_name.ends_with(".partial")) << run_name;
  EXPECT_EQ(summary["installed"], false);
  // Verification is skipped without an install, so its count is null and not zero.
  EXPECT_TRUE(summary["verified_alive_taxels"].is_null());
  EXPECT_EQ(summary["model_dir"], (data_dir() / run_name / "trained_model").string());
  EXPECT_EQ(summary["epochs"], 7);
  EXPECT_EQ(summary["poses_collected"], 4);
  EXPECT_EQ(
      summary["frames_per_pose"],
      nlohmann::json({{"abduction", 60}, {"claw_curl", 60}, {"finger_to_palm", 60}, {"four_finger_L_thumb_in", 60}}));
  EXPECT_EQ(states(), (std::vector<std::string>{"collect", "pose_ok", "collect", "pose_ok", "collect", "pose_ok",
                                                "collect", "pose_ok", "check", "train", "done"}));
  EXPECT_FALSE(fs::exists(home::user_contact_model_files(user_, kSn)->dir));
}

TEST_F(CalibrateTactileTest, AnInstallingRunPromotesAndStoresTheSensitivity) {
  auto r = run(context().with_param("sensitivity", 1.5));
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string text = *r->data();
  // The summary is compact JSON without a space anywhere, which also covers the model path inside
  // it.
  EXPECT_EQ(text.find(' '), std::string::npos);
  const auto summary = nlohmann::json::parse(text);
  const fs::path canonical = home::user_contact_model_files(user_, kSn)->dir;
  EXPECT_EQ(summary["model_dir"], canonical.string());
  EXPECT_EQ(summary["installed"], true);
  EXPECT_EQ(summary["verified_alive_taxels"], 690);
  EXPECT_EQ(summary["alive_taxels"], 700);
  // The marker written by the scripted training has reached the user's model directory through the
  // real promotion.
  EXPECT_EQ(kivo_sdk::testing::read_text(canonical / "contact.json"), "trained");
  const std::string params = kivo_sdk::testing::read_text(*home::user_params_file(user_, kSn));
  EXPECT_NE(params.find("sensitivity = 1.5"), std::string::npos) << params;
  EXPECT_EQ(states(), (std::vector<std::string>{"collect", "pose_ok", "collect", "pose_ok", "collect", "pose_ok",
                                                "collect", "pose_ok", "check", "train", "verify", "install", "done"}));
}

TEST_F(CalibrateTactileTest, AUserSwitchBeforeInstallingStopsTheRun) {
  auto other = users::create_user("Other", std::nullopt, std::nullopt);
  ASSERT_TRUE(other);
  // Verification comes after training and before the install, so the switch happens just before
  // the model would be promoted.
  during_verify = [&] { ASSERT_TRUE(users::make_user_current(other->user_id)); };
  auto r = run(context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: calibrate_tactile: SDK user changed during calibration");
  EXPECT_FALSE(fs::exists(home::user_contact_model_files(user_, kSn)->dir));
}

// Cancelling while the host is being asked waits for its answer and ends as
// an abort, whatever it answered.
TEST_F(CalibrateTactileTest, CancellingDuringAPromptIsAnAbort) {
  auto ctx = context();
  auto token = ctx.cancel_token();
  ctx = std::move(ctx).with_prompt_handler([&](const std::string&, const std::string&) -> std::uint8_t {
    // The answer that follows is 0, which otherwise means continue, yet the run still ends as an
    // abort.
    token.cancel();
    return 0;
  });
  auto r = run(std::move(ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Execute error [calibrate_tactile] (0x4103): calibrate_tactile aborted by user");
  // The first prompt comes before the first collection, so no pose has been recorded.
  EXPECT_TRUE(collected_.empty());
}

// The collection's progress and training's epochs reach the sink as
// "collect" and "train" records; their other events do not.
TEST_F(CalibrateTactileTest, StepProgressBecomesFeedback) {
  during_collect = [](const tactile::CollectRequest& r) {
    // The status event is sent first, yet the second record below is the progress one, so the
    // status left no record.
    r.on_event({tactile::CollectEvent::Status{"ready"}});
    r.on_event({tactile::CollectEvent::Progress{1.5f, 42, 3, 4}});
  };
  during_train = [](const tactile::TrainRequest& r) -> std::optional<SdkError> {
    r.progress({tc::TrainProgress::Message{"hello"}});
    r.progress({tc::TrainProgress::Epoch{1, 3, 0.5f, 0.4f, 0.375f, 19, 0.001}});
    return std::nullopt;
  };
  auto r = run(context().with_param("install", false).with_param("epochs", std::uint32_t{3}));
  ASSERT_TRUE(r) << r.error().to_string();
  // The lock is held to the end of the test, so states() must not be called below: it takes the
  // same non-recursive mutex.
  std::lock_guard l(m_);
  const auto& first = records_.at(0);
  EXPECT_EQ(first.get_f32("collect_target"), 30.0f);
  // The opening record of a pose gives the target time but no elapsed time, which tells it from a
  // progress record.
  EXPECT_FALSE(first.get_f32("collect_elapsed"));
  const auto& progress = records_.at(1);
  EXPECT_EQ(progress.get_string("state"), "collect");
  EXPECT_EQ(progress.get_string("step_name"), "four_finger_L_thumb_in");
  EXPECT_EQ(progress.get_f32("collect_elapsed"), 1.5f);
  EXPECT_EQ(progress.get_u32("frames_collected"), 42u);
  std::vector<const ExecuteFeedback*> train;
  for (const auto& rec : records_) {
    if (rec.get_string("state") == "train") train.push_back(&rec);
  }
  // One record opens the training at epoch 0 and one comes from the epoch event; the message event
  // adds none.
  ASSERT_EQ(train.size(), 2u);
  EXPECT_EQ(train[0]->get_u32("epoch"), 0u);
  EXPECT_EQ(train[0]->get_u32("epoch_total"), 3u);
  EXPECT_EQ(train[1]->get_u32("epoch"), 1u);
  EXPECT_EQ(train[1]->get_f32("best_val"), 0.375f);
}

}  // namespace
}  // namespace kivo_sdk::executors::calibrate_tactile
