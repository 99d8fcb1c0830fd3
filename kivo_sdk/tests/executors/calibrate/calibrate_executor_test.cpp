// The calibrate operation over a scripted glove (hand_side over the link, a
// memory hub for the rates and the hand-model notice), scripted frames on a
// stepped clock and a scripted solver: the checks in their order, the rate
// forced and restored, the publication and the summary.
#include "kivo_sdk/executors/calibrate/calibrate_executor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kivo_client/stream/payload.hpp"
#include "kivo_formats/digest/sha256.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/telemetry/state.hpp"
#include "kivo_sdk/telemetry/store.hpp"
#include "kivo_sdk/users/registry.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_testing/loopback_http_server.hpp"
#include "kivo_testing/rerun.hpp"
#include "kivo_testing/sdk/emf_calibration_frames.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/wait.hpp"
#include "scripted_emf_source.hpp"
#include "support/memory_hub.hpp"

namespace kivo_sdk::executors::calibrate {
namespace {

using namespace std::chrono_literals;
using device::ExecuteContext;
using device::KivoDevice;
using execute::feedback::ExecuteFeedback;
using kivo::log::Level;
using testing::moving_frame;
using testing::pose_frame;
using testing::ScriptedEmfSource;

// One serial ties together the scripted glove, the rate preset in the hub and the user's parameter
// file.
constexpr char kSn[] = "GLOVE0001";
constexpr char kUrdf[] = "<robot name=\"calibrated\"/>";
// The order in which the executor collects, which is not the order of the solver's own list, where
// flat_open comes first. Sessions are queued in this order, and both the done records and the
// manifest steps are compared with it.
const std::vector<std::string> kOrder{"pinch_index", "pinch_middle",        "pinch_ring",
                                      "pinch_pinky", "four_finger_bend_90", "flat_open"};

// The solver the executor is handed: a URDF, an error, an exception, or a
// hook that runs while it "fits".
class ScriptedSolver final : public HandModelSolver {
 public:
  // Error returns a CaliberError and Throw leaves by exception. The executor must keep them apart:
  // the first becomes 0x4203, the second 0x4202.
  enum class Mode { Urdf, Error, Throw };
  Mode mode = Mode::Urdf;
  // Starts as the solver library's real list; a test replaces it to ask for poses the executor
  // does not define.
  std::vector<std::string> required = kivo_caliber::required_poses();
  std::function<void()> while_running;
  // With quality metrics requested, these reach the summary as grade B, position_rms_mm 1.25 and
  // hyperext_joints 2. The NaN is there because JSON has no such number: rotation_rms_deg must
  // come out as null.
  kivo_caliber::CalibrationQuality quality{"B", {}, 0.8, 1.25, std::nan(""), 2};

  struct Call {
    std::vector<std::string> poses;
    bool mirror_y = false;
    bool skeleton_b = false;
  };
  // Returns a copy made under the lock, so the caller can inspect it without holding anything.
  std::vector<Call> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }

  std::vector<std::string> required_poses() const override { return required; }
  kivo::Result<CalibrationResult, CaliberError> calibrate(CalibrationPoseMap poses, bool mirror_y,
                                                          bool skeleton_b) const override {
    {
      // The call is noted before the hook and the failure modes, so failed and cancelled runs
      // count too. The lock ends with this block, which lets while_running call calls() without
      // deadlock.
      std::lock_guard l(m_);
      Call c{{}, mirror_y, skeleton_b};
      for (const auto& [name, frames] : poses) c.poses.push_back(name);
      calls_.push_back(c);
    }
    if (while_running) while_running();
    if (mode == Mode::Throw) throw std::runtime_error("solver exploded");
    if (mode == Mode::Error) return kivo::err(CaliberError::MissingPose{"flat_open"});
    CalibrationResult r;
    r.urdf_wrist_base = kUrdf;
    r.quality = quality;
    return r;
  }

 private:
  mutable std::mutex m_;
  mutable std::vector<Call> calls_;
};

// Hands the executor a test-owned scripted source.
class Borrowed final : public EmfFrameSource {
 public:
  // Does not own the source. The executor gets a unique_ptr it may destroy at the end of a run,
  // while the fixture's source lives on so that rates_asked can be read afterwards.
  explicit Borrowed(EmfFrameSource& s) : s_(&s) {}
  Next next() override { return s_->next(); }
  kivo::Result<std::uint16_t, SdkError> set_rate(std::uint16_t hz) override { return s_->set_rate(hz); }

 private:
  EmfFrameSource* s_;
};

// Claims to be active, keeps what it was given and then returns an error. Runs that use it still
// succeed, which shows that a failed telemetry record does not fail a calibration.
class RecordingTelemetry final : public IkCalibrationTelemetry {
 public:
  bool active() const override { return true; }
  kivo::Result<kivo::Unit, std::string> record(std::string_view user, std::string_view urdf, std::string serial,
                                               CalibrationPoseMap frames) const override {
    std::lock_guard l(m_);
    // The map is keyed by pose, so frames.size() is the number of poses, not of frames.
    seen = {std::string(user), std::string(urdf), serial, frames.size()};
    return kivo::err(std::string("queue full"));
  }
  struct Seen {
    std::string user, urdf, serial;
    std::size_t poses = 0;
  };
  mutable Seen seen;

 private:
  mutable std::mutex m_;
};

// A code of 0 means the run did not end in an execute error: the message is then "succeeded" or
// the text of some other SdkError.
struct Failure {
  std::uint32_t code = 0;
  std::string message;
};

// Gives each test its own home, user, hub, clock and frame source. The usual order is to write
// user files if needed, make the glove, queue frames, then pass context() to run() and unpack a
// refusal with failure(). Frames stay in source_ until consumed or cleared, so a test that runs
// several calibrations has to consider what the previous one left behind.
class CalibrateExecutorTest : public ::testing::Test {
 protected:
  // Every run's recording thread has ended before the home goes.
  void TearDown() override {
    EXPECT_TRUE(kivo_testing::wait_until([] { return calibration_recording::running_recording_threads() == 0; }));
  }

  void SetUp() override {
    auto user = users::create_user("Alice", std::nullopt, std::nullopt);
    ASSERT_TRUE(user) << user.error().to_string();
    user_ = *user;
    ASSERT_TRUE(users::make_user_current(user_.user_id));
    // This is the rate a run finds before it forces full rate, and so its restore target. It
    // explains the pair 0, 60 that the tests expect in rates_asked.
    hub_->preset_rate(kSn, "emf_raw_data", 60);
  }

  // The glove, made after the test wrote the user's files it wants.
  KivoDevice::Ptr glove(std::optional<std::string> hand_side = "left") {
    std::vector<kivo_client::CapabilityEntry> entries;
    // Without a value the glove does not even list hand_side, so the executor's GET fails instead
    // of returning an empty answer.
    if (hand_side) entries.push_back(kivo_sdk::testing::entry("hand_side", kivo_core::access::kGet, 0x000C));
    kivo_sdk::testing::ScriptedHand* hand = nullptr;
    kivo_client::device::DeviceInfo info;
    info.serial_number = kSn;
    info.model = 0x0001;
    auto client = kivo_sdk::testing::hand_client(hand, entries, kSn, info);
    // hand_client fills in the hand pointer, so the value can be stored only after that call.
    if (hand_side) {
      hand->put("hand_side",
                *kivo_client::stream::encode_payload<std::string>(*hand_side, kivo_client::DataFormat::Postcard));
    }
    return KivoDevice::create(client, hub_);
  }

  // Six poses: the first held from the start, each later one after a move.
  void queue_session(bool right) {
    // A session is 6 * 250 + 5 * 10 = 1550 frames. The frames are built for one hand, so the flag
    // has to match the side given to glove().
    for (std::size_t i = 0; i < kOrder.size(); ++i) {
      const auto still = pose_frame(kOrder[i], {.right = right});
      if (i > 0) {
        for (std::size_t k = 0; k < 10; ++k) source_.push(moving_frame(still, k));
      }
      source_.push_n(still, 250);
    }
  }

  CalibrateServices services() {
    CalibrateServices s;
    s.solver = solver_;
    // Each opening is counted, so a test can show that a refused run never got as far as
    // subscribing.
    s.open_emf = [this](const KivoDevice&) -> kivo::Result<std::unique_ptr<EmfFrameSource>, SdkError> {
      ++opened_;
      return std::unique_ptr<EmfFrameSource>(std::make_unique<Borrowed>(source_));
    };
    s.telemetry = telemetry_;
    return s;
  }

  ExecuteContext context(KivoDevice::Ptr device) {
    return ExecuteContext::create(std::move(device), "calibrate")
        .with_clock(clock_)
        .with_progress([this](const ExecuteFeedback& r) {
          // The record is stored before the hook runs, so a hook that looks at records_ finds the
          // current one at the end.
          records_.push_back(r);
          if (on_record) on_record(r);
        });
  }

  device::OperationResult run(ExecuteContext ctx) {
    // The outer result only tells whether the task completed and is checked here; callers receive
    // the operation's own result.
    auto done = rt_.block_on(make_calibrate_executor(services())(std::move(ctx)));
    EXPECT_TRUE(done.ok());
    return std::move(done).value();
  }

  static Failure failure(const device::OperationResult& r) {
    // A success is turned into a Failure as well, so a test that expected an error prints
    // "succeeded" instead of reading an error that is not there.
    if (r) return {0, "succeeded"};
    const auto* e = r.error().get_if<SdkError::ExecuteError>();
    if (!e) return {0, r.error().to_string()};
    EXPECT_EQ(e->operation, "calibrate");
    return {e->code, e->message};
  }

  // One calibration through the executor's own usage telemetry, with
  // telemetry started for `config` and the analytics service on `server`:
  // the names of the events that reached the queue directory or the service.
  std::vector<std::string> calibrate_with_usage_telemetry(telemetry::TelemetryConfig config,
                                                          const kivo_testing::LoopbackHttpServer& server) {
    // The host has to be set before init, which takes the configuration over.
    config.ingestion_host = server.origin();
    telemetry::init(std::move(config));
    EXPECT_NE(telemetry::TelemetryState::current(), nullptr);
    auto device = glove("left");
    queue_session(false);
    CalibrateServices s = services();
    // With no telemetry service supplied, the executor falls back to its own, which is the one
    // under test here. Leaving the fixture's recorder in place would bypass it.
    s.telemetry = nullptr;
    auto done = rt_.block_on(make_calibrate_executor(std::move(s))(context(device)));
    EXPECT_TRUE(done.ok() && *done);
    // Events are looked for only after the flush, and in two places: those not uploaded are in
    // queue files, those uploaded are in the bodies the server received.
    EXPECT_TRUE(telemetry::flush_pending(20s));
    std::vector<std::string> names;
    const auto queue = home_.path() / ".kivo" / "telemetry" / "sdk" / "queue";
    if (auto files = telemetry::store::list_queue_files(queue)) {
      for (const auto& f : *files) {
        if (auto events = telemetry::store::read_queue_file(f))
          for (const auto& e : *events) names.push_back(e.event);
      }
    }
    for (const auto& r : server.received()) {
      // The false argument turns off exceptions, so a body that is not JSON gives a discarded
      // value, which fails the is_object test and is skipped.
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("batch"))
        for (const auto& e : body["batch"]) names.push_back(e.value("event", ""));
    }
    return names;
  }

  static bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  std::filesystem::path params_file() const { return *home::user_params_file(user_.user_id, kSn); }
  // The run directories under the default recordings root.
  std::vector<std::filesystem::path> recorded_runs() const {
    std::vector<std::filesystem::path> out;
    const auto root = home_.path() / ".kivo" / "calibration" / "recordings";
    // A missing root means that nothing was recorded; the directory iterator would throw on it.
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::directory_iterator(root)) out.push_back(e.path());
    return out;
  }
  static std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_params(const std::string& toml) const {
    // An ofstream does not create directories, so without this step the write would fail without a
    // message.
    std::filesystem::create_directories(params_file().parent_path());
    std::ofstream(params_file()) << toml;
  }

  // Declaration order matters here. The clock comes before the source that is built from it, the
  // home comes first and is therefore destroyed last, and the runtime comes last and is destroyed
  // first, while everything its tasks may touch still exists.
  kivo_sdk::testing::TempHome home_;
  users::UserInfo user_;
  std::shared_ptr<kivo_sdk::testing::MemoryHub> hub_ = std::make_shared<kivo_sdk::testing::MemoryHub>();
  std::shared_ptr<execute::SteppedExecutorClock> clock_ =
      std::make_shared<execute::SteppedExecutorClock>(execute::ExecutorClock::Instant{} + 1000s);
  ScriptedEmfSource source_{clock_, 10ms};
  std::shared_ptr<ScriptedSolver> solver_ = std::make_shared<ScriptedSolver>();
  std::shared_ptr<RecordingTelemetry> telemetry_ = std::make_shared<RecordingTelemetry>();
  std::vector<ExecuteFeedback> records_;
  // Runs inside the calibration, after the record is stored, so a test can act at an exact step.
  std::function<void(const ExecuteFeedback&)> on_record;
  int opened_ = 0;
  // Lets a progress hook reach the glove of the case that is running.
  KivoDevice::Ptr current_device_;
  kivo::rt::Runtime rt_ = kivo::rt::Runtime::multi_thread({.thread_name = "calib-test", .worker_threads = 2}).value();
};

TEST_F(CalibrateExecutorTest, ALeftHandSessionPublishesTheModel) {
  // Both legacy forms, the hand_profile key and the hand_model_paths table, are present
  // beforehand, so their absence afterwards shows that the run removed them.
  write_params("[calibration]\nhand_profile = \"zuvezave\"\n[calibration.hand_model_paths]\nzuvezave2 = \"x\"\n");
  auto device = glove("left");
  queue_session(false);
  std::vector<std::uint16_t> rates_at_fit;
  // Copies the list at the moment the solver starts. The final list alone could not tell whether
  // the restore came before or after the fit.
  solver_->while_running = [&] { rates_at_fit = source_.rates_asked; };
  kivo::log::ScopedCapture capture(Level::Info);
  auto ctx = context(device);
  // Surrounding spaces are trimmed: the value is accepted, and the warning quotes it without them.
  ctx.params["hand_profile"] = params::ParamValue::from_string(" zuvezave2 ");
  ctx.params["skip_constraints"] = params::ParamValue::from_string("true");  // not a bool: false
  const auto result = run(std::move(ctx));
  ASSERT_TRUE(result) << result.error().to_string();

  const std::string text = *result->data();
  const auto summary = nlohmann::json::parse(text);
  const auto published = *home::user_hand_model_file(user_.user_id, home::HandSide::Left);
  EXPECT_EQ(summary["calibrated_urdf"], published.string());
  EXPECT_EQ(summary["handedness"], "left");
  EXPECT_EQ(summary["poses_collected"], 6);
  EXPECT_EQ(summary["sdk_user"]["user_id"], user_.user_id);
  EXPECT_EQ(summary["sdk_user"]["display_name"], "Alice");
  EXPECT_FALSE(summary["sdk_user"].contains("description"));
  // Quality figures appear only on request, even though the solver supplied them.
  EXPECT_FALSE(summary.contains("quality_grade"));
  // Checked on the raw text, because parsing would lose the key order and the compact form. At the
  // source's 10 ms step, 101 frames span exactly one second with both ends counted, although 250
  // were queued for each pose.
  EXPECT_NE(text.find("\"frames_per_pose\":{\"flat_open\":101,\"four_finger_bend_90\":101,\"pinch_index\":101,"
                      "\"pinch_middle\":101,\"pinch_pinky\":101,\"pinch_ring\":101}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(' '), std::string::npos);

  std::ifstream in(published);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kUrdf);
  // The model is published twice: as a file for the user, and as text in the glove's parameter
  // store.
  const auto content = device->param_store()->get("hand_model_content");
  ASSERT_TRUE(content && content->as_string());
  EXPECT_EQ(content->as_string()->get(), kUrdf);
  std::ifstream params(params_file());
  const std::string saved(std::istreambuf_iterator<char>(params), {});
  EXPECT_EQ(saved.find("hand_profile"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("zuvezave2"), std::string::npos) << saved;
  // The mark carries the user and the side, 0 for left and 1 for right, and there is exactly one
  // per published model.
  EXPECT_EQ(hub_->hand_model_marks(), (std::vector<std::pair<std::string, std::uint8_t>>{{user_.user_id, 0}}));

  // Full rate for the collection only: restored to 60 Hz before the fit.
  EXPECT_EQ(rates_at_fit, (std::vector<std::uint16_t>{0, 60}));
  EXPECT_EQ(source_.rates_asked, (std::vector<std::uint16_t>{0, 60}));
  const auto calls = solver_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // A left hand is fitted as a mirrored one; the right-hand test expects false.
  EXPECT_TRUE(calls[0].mirror_y);
  EXPECT_FALSE(calls[0].skeleton_b);
  EXPECT_EQ(calls[0].poses.size(), 6u);
  EXPECT_EQ(telemetry_->seen.user, user_.user_id);
  EXPECT_EQ(telemetry_->seen.urdf, kUrdf);
  EXPECT_EQ(telemetry_->seen.serial, kSn);
  EXPECT_EQ(telemetry_->seen.poses, 6u);

  std::vector<std::string> steps;
  for (const auto& r : records_) {
    if (r.get_string("state") == "done") steps.push_back(*r.get_string("step_name"));
  }
  // Steps must finish in the collection order, with one done record for each pose.
  EXPECT_EQ(steps, kOrder);
  // skip_constraints was not a bool: the diagnostics are there.
  EXPECT_TRUE(records_.front().get_string("diag_metrics_json"));

  using L = Level;
  const auto t = kEntryLogTarget;
  EXPECT_TRUE(capture->contains(L::Info, t, "[calibrate] Starting calibration pipeline"));
  EXPECT_TRUE(capture->contains(
      L::Warn, t,
      "[calibrate] hand_profile=\"zuvezave2\" is deprecated and ignored: the profile dimension was removed and "
      "calibration now always produces one hand model per side using the canonical baseline. Remove this parameter "
      "from your call."));
  EXPECT_TRUE(capture->contains(L::Info, t,
                                "[calibrate] Will collect 6 poses (caliber required: [\"flat_open\", \"pinch_index\", "
                                "\"pinch_middle\", \"pinch_ring\", \"pinch_pinky\", \"four_finger_bend_90\"])"));
  EXPECT_TRUE(capture->contains(L::Info, t, "[calibrate] hand_side=left, handedness=Left, mirror_y=true"));
  EXPECT_TRUE(capture->contains(L::Info, t,
                                "[calibrate] forced emf_poses to full rate for collection; restore target is 60 Hz"));
  EXPECT_TRUE(capture->contains(L::Info, t, "[calibrate] Collection complete: 6 poses"));
  EXPECT_TRUE(capture->contains(L::Info, t, "[calibrate] removed legacy hand profile params from user params"));
  EXPECT_TRUE(capture->contains(L::Info, t,
                                fmt::format("[calibrate] published user hand model to {}; online IK resources will "
                                            "reload",
                                            published.string())));
}

TEST_F(CalibrateExecutorTest, ARightHandWithQualityAndAPathOfItsOwn) {
  write_params("[calibration]\nhand_model_path = \"/opt/hands/mine.urdf\"\n");
  auto device = glove("right");
  queue_session(true);
  auto ctx = context(device).with_param("include_quality_metrics", true).with_param("skip_constraints", true);
  const auto result = run(std::move(ctx));
  ASSERT_TRUE(result) << result.error().to_string();
  const auto summary = nlohmann::json::parse(*result->data());
  EXPECT_EQ(summary["handedness"], "right");
  EXPECT_EQ(summary["calibrated_urdf"], home::user_hand_model_file(user_.user_id, home::HandSide::Right)->string());
  EXPECT_EQ(summary["quality_grade"], "B");
  EXPECT_EQ(summary["position_rms_mm"], 1.25);
  EXPECT_TRUE(summary["rotation_rms_deg"].is_null());
  EXPECT_EQ(summary["hyperext_joints"], 2);
  // Five basic keys (calibrated_urdf, handedness, poses_collected, sdk_user, frames_per_pose) plus
  // the four quality keys make nine.
  EXPECT_EQ(summary.size(), 9u);
  EXPECT_FALSE(solver_->calls().at(0).mirror_y);
  // The user's own file stays the model; the new one is written all the same.
  EXPECT_EQ(device->param_store()->get("hand_model_content"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(*home::user_hand_model_file(user_.user_id, home::HandSide::Right)));
  EXPECT_EQ(hub_->hand_model_marks().at(0).second, 1);
  // Skipped constraints: no diagnostics in any record.
  for (const auto& r : records_) EXPECT_FALSE(r.get_string("diag_metrics_json"));
}

TEST_F(CalibrateExecutorTest, ChecksBeforeCollection) {
  struct Case {
    const char* what;
    std::function<void(ExecuteContext&)> params;
    std::uint32_t code;
    std::string message;
  };
  // Codes differ by parameter: recording_source uses 0x410A for a bad value and a bad type alike,
  // while hand_profile has 0x4106 for the value and 0x4107 for the type. Matching is
  // case-sensitive in both.
  const Case cases[] = {
      {"recording_source in capitals",
       [](auto& c) { c.params["recording_source"] = params::ParamValue::from_string("KIVO_SDK"); }, 0x410A,
       "invalid recording_source \"KIVO_SDK\"; expected kivo_cli, kivo_studio, or kivo_sdk"},
      {"recording_source a number", [](auto& c) { c.params["recording_source"] = params::ParamValue::from_u32(3); },
       0x410A, "Invalid recording_source parameter type; expected kivo_cli, kivo_studio, or kivo_sdk"},
      {"hand_profile in capitals",
       [](auto& c) { c.params["hand_profile"] = params::ParamValue::from_string("ZUVEZAVE2"); }, 0x4106,
       "Invalid hand_profile \"ZUVEZAVE2\"; expected zuvezave or zuvezave2"},
      {"hand_profile a number", [](auto& c) { c.params["hand_profile"] = params::ParamValue::from_u32(2); }, 0x4107,
       "Invalid hand_profile parameter type; expected string zuvezave or zuvezave2"},
  };
  auto device = glove();
  for (const auto& c : cases) {
    auto ctx = context(device);
    c.params(ctx);
    const auto f = failure(run(std::move(ctx)));
    EXPECT_EQ(f.code, c.code) << c.what;
    EXPECT_EQ(f.message, c.message) << c.what;
  }
  // None of the refused runs asked for a rate, so there was nothing to restore. No frames were
  // queued either, since collection must not be reached.
  EXPECT_TRUE(source_.rates_asked.empty());
}

TEST_F(CalibrateExecutorTest, TheUserIsCheckedFirst) {
  // The recording source before the user lookup, the default user before
  // the subscription.
  ASSERT_TRUE(users::make_user_current(""));
  auto device = glove();
  // Two things are wrong at once here, the source and the user, and the code that comes back tells
  // which check runs first.
  auto bad_source = context(device);
  bad_source.params["recording_source"] = params::ParamValue::from_u32(3);
  EXPECT_EQ(failure(run(std::move(bad_source))).code, 0x410Au);
  const auto f = failure(run(context(device)));
  EXPECT_EQ(f.code, 0x4108u);
  EXPECT_EQ(
      f.message,
      "Default SDK user cannot run calibrate. Create a user profile first — e.g. SdkManager.create_user(\"user1\") "
      "then switch_user() — and calibrate again; calibration results are stored per user profile");
  EXPECT_EQ(opened_, 0);

  // The store is now bound to an id the registry does not know. That is 0x4105, distinct from the
  // 0x4104 of a store bound to nobody.
  device->param_store()->rebind_user("u_ghost", {});
  const auto ghost = failure(run(context(device)));
  EXPECT_EQ(ghost.code, 0x4105u);
  EXPECT_EQ(ghost.message, "SDK user is not available: Internal error: SDK user 'u_ghost' not found");
}

TEST_F(CalibrateExecutorTest, AnUnboundStore) {
  // An unreadable registry leaves the glove's store bound to nobody.
  std::ofstream(users::UserRegistry::file_path()) << "not = [toml";
  auto device = glove();
  const auto f = failure(run(context(device)));
  EXPECT_EQ(f.code, 0x4104u);
  EXPECT_TRUE(f.message.starts_with("SDK user is not available: ")) << f.message;
}

TEST_F(CalibrateExecutorTest, TheGlovesSide) {
  // The side is compared exactly, so "Left" is refused rather than read as left. An unknown value
  // gives 0x4205 and a failed read 0x4204.
  const auto unknown = failure(run(context(glove("Left"))));
  EXPECT_EQ(unknown.code, 0x4205u);
  EXPECT_EQ(unknown.message,
            "device returned unknown hand_side \"Left\"; expected \"left\" or \"right\". Fix the device-side metadata "
            "before retrying calibrate.");
  const auto missing = failure(run(context(glove(std::nullopt))));
  EXPECT_EQ(missing.code, 0x4204u);
  EXPECT_TRUE(missing.message.starts_with("Failed to GET hand_side from device: ")) << missing.message;
  // The side is settled before the rate is touched, so these failures leave the glove's stream as
  // it was.
  EXPECT_TRUE(source_.rates_asked.empty());
}

TEST_F(CalibrateExecutorTest, RateControl) {
  auto device = glove();
  // Refused as unsupported while the previous rate is known.
  source_.rate_answers.push_back(kivo::err(SdkError::UnsupportedOperation{"no rate control"}));
  // The queued answer serves the run's first rate request. Lack of rate control is tolerated only
  // when no previous rate is known; with 60 Hz on record the same answer ends the run.
  const auto refused = failure(run(context(device)));
  EXPECT_EQ(refused.code, 0x4109u);
  EXPECT_EQ(refused.message,
            "failed to force 'emf_poses' to full rate before collection (previous 'emf_raw_data' rate: 60 Hz): "
            "Unsupported operation: no rate control");
  // Any other refusal without a known rate.
  hub_->preset_rate(kSn, "emf_raw_data", std::nullopt);
  source_.rate_answers.push_back(kivo::err(SdkError::Internal{"busy"}));
  EXPECT_EQ(failure(run(context(device))).message,
            "failed to force 'emf_poses' to full rate before collection (previous 'emf_raw_data' rate: device "
            "default): Internal error: busy");
  // Unsupported without a known rate: the device default, nothing restored.
  source_.rates_asked.clear();
  source_.rate_answers.push_back(kivo::err(SdkError::UnsupportedOperation{"no rate control"}));
  // Only this third run needs frames; the two before it stop ahead of collection.
  queue_session(false);
  kivo::log::ScopedCapture capture(Level::Info);
  EXPECT_TRUE(run(context(device)));
  // The single 0 is the refused request. Since the rate never changed, no restore follows it.
  EXPECT_EQ(source_.rates_asked, (std::vector<std::uint16_t>{0}));
  EXPECT_TRUE(capture->contains(Level::Info, kEntryLogTarget,
                                "[calibrate] emf_poses rate control is unavailable; collecting at the device default: "
                                "Unsupported operation: no rate control"));
}

TEST_F(CalibrateExecutorTest, FailuresAfterTheRateWasForcedRestoreItOnce) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::uint32_t code;
    std::string message;
  };
  // Each arrange function runs inside the loop after the shared state is reset. The cases move
  // from collection through solving to publication, and each must end with the same 0, 60 pair:
  // the rate goes back either when collection fails or before the fit, and not a second time.
  const Case cases[] = {
      {"stream ends",
       [&] {
         // Thirty frames are 0.3 s at the 10 ms step, too short to complete the pose, so the
         // stream error is met while pinch_index is still being collected.
         source_.push_n(pose_frame("pinch_index"), 30);
         source_.push_error(SdkError::Disconnected{});
       },
       0x4102, "EMF data stream closed during pose 'pinch_index'"},
      {"no frames", [] {}, 0x4101, "Pose 'pinch_index' timed out after 120s"},
      {"solver error",
       [&] {
         queue_session(false);
         solver_->mode = ScriptedSolver::Mode::Error;
       },
       0x4203, "Calibration failed: missing required pose: flat_open"},
      {"solver throws",
       [&] {
         queue_session(false);
         solver_->mode = ScriptedSolver::Mode::Throw;
       },
       0x4202, "Calibration task panicked: solver exploded"},
      {"user switched after collection",
       [&] {
         queue_session(false);
         on_record = [&](const ExecuteFeedback& r) {
           // Steps count from 0, so step 5 is the last of the six poses. Switching the user there
           // lets collection finish and leaves the mismatch to be found before anything is
           // published.
           if (r.get_u32("step_index") == 5u && r.get_string("state") == "done") {
             current_device_->param_store()->rebind_user("u_other", {});
           }
         };
       },
       0x4209, "SDK user changed during calibration: "},
  };
  for (const auto& c : cases) {
    current_device_ = glove();
    source_.rates_asked.clear();
    solver_->mode = ScriptedSolver::Mode::Urdf;
    on_record = nullptr;
    c.arrange();
    const auto f = failure(run(context(current_device_)));
    EXPECT_EQ(f.code, c.code) << c.what;
    EXPECT_TRUE(f.message.starts_with(c.message)) << c.what << ": " << f.message;
    EXPECT_EQ(source_.rates_asked, (std::vector<std::uint16_t>{0, 60})) << c.what;
    EXPECT_FALSE(std::filesystem::exists(*home::user_hand_model_file(user_.user_id, home::HandSide::Left))) << c.what;
    // Removes whatever the case left in the source; leftover frames would feed the next case, and
    // the "no frames" case depends on there being none.
    source_.clear();
  }
}

TEST_F(CalibrateExecutorTest, CancelledWhileSolvingPublishesNothing) {
  auto device = glove();
  queue_session(false);
  auto ctx = context(device);
  // The token is taken first because run() takes the context over.
  const auto token = ctx.cancel_token();
  solver_->while_running = [token] { token.cancel(); };
  const auto f = failure(run(std::move(ctx)));
  EXPECT_EQ(f.code, 0x4103u);
  EXPECT_EQ(f.message, "Calibration cancelled by user");
  // The solver did finish and return a model, so cancellation has to be checked again after the
  // fit: no file is written and no mark is set.
  EXPECT_EQ(solver_->calls().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(*home::user_hand_model_file(user_.user_id, home::HandSide::Left)));
  EXPECT_TRUE(hub_->hand_model_marks().empty());
  const auto runs = recorded_runs();
  // A cancelled run keeps its recording directory, since collection was complete. The manifest
  // says cancelled and has no calibration_output, because no model came of it.
  ASSERT_EQ(runs.size(), 1u);
  const auto manifest = nlohmann::json::parse(read_text(runs[0] / "manifest.json"));
  EXPECT_EQ(manifest["status"], "cancelled");
  EXPECT_FALSE(manifest.contains("calibration_output"));
}

TEST_F(CalibrateExecutorTest, TheRunIsRecordedWithTheDigestOfItsModel) {
  auto device = glove("left");
  queue_session(false);
  kivo::log::ScopedCapture capture(Level::Warn);
  const auto result = run(context(device));
  ASSERT_TRUE(result) << result.error().to_string();

  const auto runs = recorded_runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto manifest = nlohmann::json::parse(read_text(runs[0] / "manifest.json"));
  const std::string urdf = kUrdf;
  // The digest is taken over the exact URDF bytes the solver returned, which ties the recording to
  // its model.
  EXPECT_EQ(
      manifest["calibration_output"]["urdf_sha256"],
      kivo_formats::digest::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(urdf.data()), urdf.size())));
  EXPECT_EQ(manifest["source"], "kivo_sdk");
  EXPECT_EQ(manifest["sdk_user_id"], user_.user_id);
  EXPECT_EQ(manifest["device"], (nlohmann::json{{"type", "kivo_glove"}, {"sn", kSn}, {"handedness", "left"}}));
  // The topic is built from the device's name, not from its serial number.
  EXPECT_EQ(manifest["full_recording"]["topics"][0], fmt::format("/{}/emf_poses", device->name()));
  // The memory hub offers no tf: the run is partial, and says why.
  EXPECT_EQ(manifest["status"], "partial");
  ASSERT_EQ(manifest["steps"].size(), 6u);
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    const auto& step = manifest["steps"][i];
    EXPECT_EQ(step["pose_name"], kOrder[i]);
    EXPECT_EQ(step["effective_frames"], 101);
    // The manifest gives step files relative to the run directory.
    EXPECT_TRUE(std::filesystem::exists(runs[0] / step["file"].get<std::string>())) << step.dump();
  }
  EXPECT_TRUE(capture->contains(
      Level::Warn, kEntryLogTarget,
      "[calibrate] calibration recording: failed to subscribe to target device /tf: Path not found: tf"));
  EXPECT_TRUE(capture->contains(Level::Warn, kEntryLogTarget,
                                "[calibrate] calibration recording: no /tf messages were captured during calibration"));
}

TEST_F(CalibrateExecutorTest, CancelledWhileTheRecordingIsPreparedLeavesNoRun) {
  auto device = glove("left");
  queue_session(false);
  auto ctx = context(device);
  const auto token = ctx.cancel_token();
  CalibrateServices s = services();
  // Cancelling before the real start function is called fixes the timing: the recording is always
  // prepared for a run that is already cancelled.
  s.start_recording = [token](calibration_recording::CalibrationRecordingRequest r) {
    token.cancel();
    return calibration_recording::start_calibration_recording(std::move(r));
  };
  auto done = rt_.block_on(make_calibrate_executor(s)(std::move(ctx)));
  ASSERT_TRUE(done.ok());
  const auto f = failure(*done);
  EXPECT_EQ(f.code, 0x4103u);
  EXPECT_EQ(f.message, "Calibration cancelled by user");
  EXPECT_TRUE(solver_->calls().empty());
  // Cleanup may still be going on after the executor has returned, so the directory is examined
  // only once no recording thread is left.
  EXPECT_TRUE(kivo_testing::wait_until([] { return calibration_recording::running_recording_threads() == 0; }));
  EXPECT_TRUE(recorded_runs().empty()) << "the abandoned preparation removes its run";
}

TEST_F(CalibrateExecutorTest, WithoutItsRecordingTheCalibrationStillSucceeds) {
  auto device = glove("left");
  queue_session(false);
  // A plain file in the place of a parent directory makes creating the recordings root fail with
  // "Not a directory", whatever the permissions of the user running the test.
  std::ofstream(home_.path() / "not_a_dir") << "x";
  CalibrateServices s = services();
  s.start_recording = [this](calibration_recording::CalibrationRecordingRequest r) {
    r.root_dir = home_.path() / "not_a_dir" / "recordings";
    return calibration_recording::start_calibration_recording(std::move(r));
  };
  kivo::log::ScopedCapture capture(Level::Warn);
  auto done = rt_.block_on(make_calibrate_executor(s)(context(device)));
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(*done) << done->error().to_string();
  EXPECT_EQ(capture->count_containing(Level::Warn, kEntryLogTarget,
                                      "[calibrate] calibration recording is unavailable: calibration recording I/O "
                                      "error: Not a directory (os error 20)"),
            1u);
  // The two prefixes differ by what follows "recording". Problems of a running recorder are logged
  // after a colon, and none may appear when the recorder never started.
  EXPECT_EQ(capture->count_containing(Level::Warn, kEntryLogTarget, "[calibrate] calibration recording: "), 0u);
}

TEST_F(CalibrateExecutorTest, ASolverThatNeedsAnUnknownPose) {
  // flat_open is known, so only wave and fist are reported, in the order the solver gave them.
  solver_->required = {"flat_open", "wave", "fist"};
  const auto f = failure(run(context(glove())));
  // A pose timeout has this code too, so only the message tells the two apart.
  EXPECT_EQ(f.code, 0x4101u);
  EXPECT_EQ(f.message,
            "kivo_caliber::required_poses() requires poses [\"wave\", \"fist\"] that are not defined in "
            "CALIBRATION_POSES; update CALIBRATION_POSES (with constraints) to match this build's solver");
  EXPECT_TRUE(source_.rates_asked.empty());
}

TEST_F(CalibrateExecutorTest, TheSubscriptionOfTheGlove) {
  // The SDK's own opener over a hub that has no emf_poses for the glove.
  auto device = glove();
  CalibrateServices s = services();
  // With no opener supplied, the executor subscribes through the glove itself, and the failure is
  // both returned as 0x4100 and logged once.
  s.open_emf = nullptr;
  kivo::log::ScopedCapture capture(Level::Error);
  auto done = rt_.block_on(make_calibrate_executor(s)(context(device)));
  ASSERT_TRUE(done.ok());
  const auto f = failure(*done);
  EXPECT_EQ(f.code, 0x4100u);
  EXPECT_TRUE(f.message.starts_with("Failed to subscribe to emf_poses: ")) << f.message;
  EXPECT_EQ(capture->count_containing(Level::Error, kEntryLogTarget, "[calibrate] Failed to subscribe to emf_poses: "),
            1u);
}

// Telemetry starts once per process: each case runs in a child.
const std::vector<std::string> kTelemetrySwitchesUnset{"KIVO_TELEMETRY_DISABLE", "KIVO_TELEMETRY_NO_UPLOAD"};

kivo_testing::CannedResponse accepted() {
  kivo_testing::CannedResponse r;
  r.body = "{\"status\":1}";
  return r;
}

TEST_F(CalibrateExecutorTest, ABuildWithoutProjectKeyRecordsNoCalibrationData) {
  // The parent process returns here and the rest runs in the child. Both switches are unset there,
  // so the environment of whoever starts the tests cannot change the outcome.
  if (!kivo_testing::in_child_with_env(kTelemetrySwitchesUnset)) return;
  kivo_testing::LoopbackHttpServer server;
  server.route("/batch/", accepted());
  auto config = telemetry::TelemetryConfig::defaults();
  ASSERT_TRUE(config.project_key.empty()) << "a build with tests has no project key";
  const auto names = calibrate_with_usage_telemetry(config, server);
  EXPECT_FALSE(telemetry::TelemetryState::current()->upload_enabled);
  // Finding the init event shows that telemetry was running and the queue could be read; without
  // it, the missing calibration event would prove nothing.
  EXPECT_TRUE(has(names, "behavior.sdk_init")) << "the queue was written";
  EXPECT_FALSE(has(names, "data.ik_calibration"));
  EXPECT_TRUE(server.received().empty());
}

TEST_F(CalibrateExecutorTest, WithUploadOnTheCalibrationDataIsRecorded) {
  if (!kivo_testing::in_child_with_env(kTelemetrySwitchesUnset)) return;
  kivo_testing::LoopbackHttpServer server;
  server.route("/batch/", accepted());
  auto config = telemetry::TelemetryConfig::defaults();
  // Setting a project key is the only difference from the test above, and it is enough to turn
  // upload on and have the calibration data recorded.
  config.project_key = "phc_0123456789012345678901234567890123456789abc";
  const auto names = calibrate_with_usage_telemetry(config, server);
  EXPECT_TRUE(telemetry::TelemetryState::current()->upload_enabled);
  EXPECT_TRUE(has(names, "data.ik_calibration"));
}

}  // namespace
}  // namespace kivo_sdk::executors::calibrate
