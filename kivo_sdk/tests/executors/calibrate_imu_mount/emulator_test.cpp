// The executor's own streams against the device emulator: the glove profile
// with the thumb and palm IMUs replaying the step protocol (rest, motion) at
// 200 Hz and an `emf_poses` stream at 100 Hz; the identification scripted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_devsim/profile.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/device/device_log_state.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/executor.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "scripted.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {
namespace {

namespace s = kivo_core::schemas;
using device::ExecuteContext;
using device::KivoDevice;

// Rest, then motion: the protocol the replay loops over.
kivo_devsim::ReplayPayloads imu_replay() {
  kivo_devsim::ReplayPayloads out;
  // The items start at 5 ms, rest for 3.5 s and then move for 1.5 s. std::get throws on anything
  // but an ImuMountSample, so the protocol must hold IMU samples alone.
  for (const auto& item : testing::protocol_items(0.005, 3.5, 1.5)) {
    const auto& sample = std::get<ImuMountSample>(item);
    s::ImuData msg;
    msg.orientation.w = 1.0;
    // The sample's time is not copied into the message, so the 5 ms spacing rests on the rates
    // that glove_profile() sets.
    msg.angular_velocity = {sample.gyro.x(), sample.gyro.y(), sample.gyro.z()};
    msg.linear_acceleration = {sample.accel.x(), sample.accel.y(), sample.accel.z()};
    out.push_back(kivo_core::codec::encode_postcard(msg));
  }
  return out;
}

kivo_devsim::Profile glove_profile() {
  auto loaded = kivo_devsim::load_profile(kivo_sdk::testing::devsim_profile("glove.json"));
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
  kivo_devsim::Profile p = std::move(loaded).value();
  // Encoded once and shared read-only, so the thumb and palm streams replay the same motion.
  const auto imu = std::make_shared<const kivo_devsim::ReplayPayloads>(imu_replay());
  for (auto& r : p.resources) {
    if (r.path == "imu_raw/thumb" || r.path == "imu_raw/palm") {
      r.stream.rate_hz = 200;
      r.stream.replay_hz = 200;  // the protocol's samples are 5 ms apart
      r.stream.replay = imu;
    }
  }
  kivo_devsim::ResourceSpec emf;
  emf.path = "emf_poses";
  emf.access = kivo_core::access::kSubscribe;
  emf.schema_id = 0x8001;
  emf.stream.rate_hz = 100;
  emf.stream.pattern = kivo_devsim::Pattern::Replay;
  // A single frame is the whole replay: the stream repeats one pose set at 100 Hz, which is enough
  // because the identification is scripted.
  s::EmfPoseArray frame = testing::emf_frame(1.0);
  emf.stream.replay = std::make_shared<const kivo_devsim::ReplayPayloads>(
      kivo_devsim::ReplayPayloads{kivo_core::codec::encode_postcard(frame)});
  p.resources.push_back(std::move(emf));
  return p;
}

TEST(ImuMountOnEmulator, ThumbAndPalmFromTheReplayedStreams) {
  kivo_sdk::testing::TempHome home;
  auto emulated = kivo_sdk::testing::connect_emulated(glove_profile(), "glove");
  ASSERT_TRUE(emulated);
  auto hub = hub::Hub::create([](std::uint8_t) { return hub::VirtualTable{}; });
  auto glove = KivoDevice::create(emulated.device, hub);
  // The glove's log loader outlives its handle and reads from the emulator.
  struct StopBackgroundTasks {
    std::string sn;
    // Holds its own copy of the serial number, and stop_tasks is declared after emulated and
    // glove. Locals are destroyed in reverse order, so the tasks are stopped while the emulator is
    // still there, also when an ASSERT leaves the test early.
    ~StopBackgroundTasks() { device::stop_device_background_tasks(sn); }
  } stop_tasks{glove->serial_number()};
  auto ident = std::make_shared<testing::ScriptedIdentification>();
  std::vector<std::string> states;
  auto ctx = ExecuteContext::create(glove, "calibrate_imu_mount").with_progress([&](const auto& f) {
    states.push_back(*f.get_string("state"));
  });
  ctx.params.insert_or_assign("fingers", params::ParamValue::from_string("thumb"));
  // The stream opener is left unset, so the executor subscribes on the emulated glove itself.
  ImuMountDeps deps;
  deps.identification = ident;
  auto runtime = kivo::rt::Runtime::multi_thread({.thread_name = "imu-mount-emu", .worker_threads = 2}).value();
  auto done = runtime.block_on(run_with(std::move(ctx), std::move(deps)));
  // Two layers are checked: whether block_on ran the task at all, then whether the operation
  // succeeded.
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(*done) << done->error().to_string();

  const auto summary = nlohmann::json::parse(done->value().data().value());
  // The names come in alphabetical order, not in the order of the steps.
  EXPECT_EQ(summary["steps_done"], nlohmann::json::parse(R"(["palm", "thumb"])"));
  const auto jobs = ident->jobs();
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) {
    // At 200 Hz, 400 samples are 2 s of recording.
    EXPECT_GE(job.imu, 400u);
    ASSERT_EQ(job.emf.size(), 5u);
    EXPECT_GT(job.emf[4], 0u);
    // EMF frames are 10 ms apart, so the first may lie one period before the first IMU sample,
    // plus 1 ms of slack: with the IMU starting at 12.000 s, 11.990 passes and 11.988 does not.
    EXPECT_GE(job.first_emf_t, job.first_imu_t - 0.011);
  }
  EXPECT_EQ(jobs[0].grav_up_sign, 1.0);  // the profile's glove is a left one
  EXPECT_NE(std::find(states.begin(), states.end(), "recording"), states.end());
}

}  // namespace
}  // namespace kivo_sdk::executors::calibrate_imu_mount
