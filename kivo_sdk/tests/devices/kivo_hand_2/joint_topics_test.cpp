// The joint_states and joint_diagnostics tasks: their frames, the fault log
// of the diagnostics, lags, undecodable input and how the tasks end.
#include "kivo_sdk/devices/kivo_hand_2/handlers/joint_topics.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/comm_diag_state.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/fault_log.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::devices::kivo_hand_2::handlers {
namespace {

namespace rt = kivo::rt;
namespace schemas = kivo_core::schemas;
using kivo::log::Level;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;

rt::Runtime make_runtime() {
  // The topic tasks run on these workers while the test body stays on its own thread, so results
  // and log lines have to be waited for.
  return rt::Runtime::multi_thread({.thread_name = "hand2-test", .worker_threads = 2}).value();
}

// A frame of the 20 joints in joint order; joint 4 reports `code`.
SharedBytes frame(std::uint32_t seq, std::uint16_t code = 0) {
  schemas::RealtimeStreamFrame f{};
  f.header.seq = seq;
  f.header.frame_id = "hand2";
  f.num_joints = 20;
  for (std::uint8_t j = 0; j < 20; ++j) {
    schemas::RealtimeStreamEntry e{};
    // Node ids run in groups of five of which the joints take the first four, so every fifth id is
    // skipped: joints 0 to 3 get 1 to 4, joint 4 gets 4 + 1 + 1 = 6 and joint 19 gets 19 + 4 + 1 =
    // 24.
    e.nid = static_cast<std::uint8_t>(j + j / 4 + 1);
    e.pos_rad_jnt_fb = 0.01f * j;
    e.error_code_current = j == 4 ? code : 0;
    f.joints.push_back(e);
  }
  return std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(f));
}

// Empty both when nothing arrives within the default wait and when the message does not decode.
// Neither is recorded as a failure here, so callers assert on the result.
template <class T>
std::optional<T> next(StreamReceiver& rx) {
  std::optional<T> out;
  kivo_testing::wait_until([&] {
    auto got = rx.try_recv();
    if (!got.ok()) return false;
    auto decoded = kivo_core::codec::decode_postcard<T>(*got.value());
    if (decoded.ok()) out = decoded.value();
    return true;
  });
  return out;
}

TEST(JointStatesTopic, OneStateFramePerStreamFrame) {
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto runtime = make_runtime();
  auto out =
      joint_states::create(std::move(in_rx), params::SdkParamStore::unbound("H2-STATES", 2), {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver rx = std::move(out).value();
  ASSERT_TRUE(in_tx.send(frame(9)).ok());
  const auto got = next<schemas::JointStateFrame>(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header.seq, 9u);
  EXPECT_EQ(got->num_joints, 20);
  ASSERT_EQ(got->joints.size(), 20u);
  EXPECT_EQ(got->joints[19].nid, 24);
  EXPECT_FLOAT_EQ(got->joints[19].position, 0.19f);
}

TEST(JointDiagnosticsTopic, FaultLogFollowsTheCodesAndANewTaskReportsActiveFaultsAgain) {
  kivo::log::ScopedCapture capture;
  const std::string sn = "H2-FAULTS";
  auto runtime = make_runtime();
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto out = joint_diagnostics::create(std::move(in_rx), params::SdkParamStore::unbound(sn, 2), {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver rx = std::move(out).value();
  // Frame by frame for joint 4: no fault, 0x1003 appears, 0x1003 persists, 0x0007 replaces it,
  // then it clears. That should log one error, nothing for the repeat, one warning, and a recovery
  // that names the last code, 0x0007.
  const std::uint16_t codes[] = {0, 0x1003, 0x1003, 0x0007, 0};
  for (std::uint32_t i = 0; i < std::size(codes); ++i) {
    ASSERT_TRUE(in_tx.send(frame(i, codes[i])).ok());
    // Waiting for each output before the next send keeps the task in step, so no frame is lost to
    // a lag.
    const auto got = next<schemas::JointDiagnosticsFrame>(rx);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->joints[4].error_code_current, codes[i]);
    EXPECT_EQ(got->comm.age_ms, 65535);  // nothing polled for this serial number
  }
  // The fault log runs after the send: wait for the last line.
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    return capture->contains(Level::Info, state::kFaultLogTarget, "H2-FAULTS index_S1 recovered error=0x0007(Stall)");
  }));
  // The recovery line comes last, so by now both counts are final.
  EXPECT_EQ(capture->count_containing(Level::Error, state::kFaultLogTarget,
                                      "H2-FAULTS index_S1 error=0x1003(OverTemperature)"),
            1u);
  EXPECT_EQ(capture->count_containing(Level::Warn, state::kFaultLogTarget, "H2-FAULTS index_S1 error=0x0007(Stall)"),
            1u);

  // Still active when the task ends: a new task reports it again.
  ASSERT_TRUE(in_tx.send(frame(5, 0x1003)).ok());
  // The output shows that the task has taken in the faulty frame before its input is closed.
  ASSERT_TRUE(next<schemas::JointDiagnosticsFrame>(rx));
  { auto gone = std::move(in_tx); }
  auto [in2_tx, in2_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto out2 = joint_diagnostics::create(std::move(in2_rx), params::SdkParamStore::unbound(sn, 2), {}, runtime.handle());
  ASSERT_TRUE(out2.ok());
  StreamReceiver rx2 = std::move(out2).value();
  ASSERT_TRUE(in2_tx.send(frame(6, 0x1003)).ok());
  ASSERT_TRUE(next<schemas::JointDiagnosticsFrame>(rx2));
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    // Three in all: the first onset in the loop, the return of the fault in frame 5, and the
    // report by the new task, which does not carry over what the old one had already logged for
    // the same serial number.
    return capture->count_containing(Level::Error, state::kFaultLogTarget,
                                     "H2-FAULTS index_S1 error=0x1003(OverTemperature)") == 3u;
  }));
}

TEST(JointDiagnosticsTopic, ReadsTheSerialNumbersCommFigures) {
  const std::string sn = "H2-COMM";
  state::CommDiagSnapshot snap;
  snap.diagnostics.emplace();
  snap.diagnostics->fingers[1].nodes[0].response_rate_pct = 97;  // node 6: joint 4
  snap.diagnostics->fingers[1].nodes[0].timeout_total = 12;
  // One online flag per finger feeds the mask, and it is read from nodes[4], the position whose
  // ids no joint uses; fingers[2] gives bit 2, hence 0b100.
  snap.diagnostics->fingers[2].nodes[4].online = 1;
  // A recent successful poll makes the age a real figure below 65535, the value expected when
  // nothing was polled.
  snap.last_good_get = std::chrono::steady_clock::now();
  snap.window_loss = 250;
  state::comm_diag_state_for(sn)->write_snapshot(snap);

  auto runtime = make_runtime();
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto out = joint_diagnostics::create(std::move(in_rx), params::SdkParamStore::unbound(sn, 2), {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver rx = std::move(out).value();
  ASSERT_TRUE(in_tx.send(frame(1)).ok());
  const auto got = next<schemas::JointDiagnosticsFrame>(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->joints[4].comm_response_rate_pct, 97);
  EXPECT_EQ(got->joints[4].comm_timeout_total, 12u);
  EXPECT_EQ(got->comm.tactile_online_mask, 0b100);
  EXPECT_EQ(got->comm.e2e_window_loss_x100, 250);
  EXPECT_LT(got->comm.age_ms, 65535);
  // Takes the entry out of the lookup by serial number, so it does not outlast the test.
  state::remove_comm_diag_state(sn);
}

TEST(JointTopics, UndecodableInputAndLagsAreWarnedAndTheTaskEndsWithItsInput) {
  kivo::log::ScopedCapture capture;
  const std::string sn = "H2-LAG";
  // The counter is looked up by serial number and topic and may already hold a count, so the test
  // compares the difference.
  const std::uint64_t before = stream_stats::stream_stats_for(sn, "joint_states")->lagged();
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(4);
  // All seven messages are sent before the task exists, which makes the lag exact: with room for
  // 4, this undecodable one and frames 0 and 1 are overwritten and frames 2 to 5 remain.
  ASSERT_TRUE(in_tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x01})).ok());
  for (std::uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(in_tx.send(frame(i)).ok());  // 3 of 7 overwritten
  auto runtime = make_runtime();
  auto out = joint_states::create(std::move(in_rx), params::SdkParamStore::unbound(sn, 2), {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver rx = std::move(out).value();
  const auto first = next<schemas::JointStateFrame>(rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.seq, 2u);
  EXPECT_EQ(stream_stats::stream_stats_for(sn, "joint_states")->lagged() - before, 3u);
  EXPECT_TRUE(capture->contains(Level::Warn, kHandlersTarget, "joint_states: lagged 3 messages"));

  // The first undecodable message was overwritten unread, so this one alone accounts for the
  // single warning counted below.
  ASSERT_TRUE(in_tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x01})).ok());
  ASSERT_TRUE(in_tx.send(frame(50)).ok());
  std::optional<schemas::JointStateFrame> later;
  // Skips the frames still queued from before. An empty result also ends the loop, and the
  // assertion after it catches that case.
  while ((later = next<schemas::JointStateFrame>(rx)) && later->header.seq != 50) {
  }
  ASSERT_TRUE(later);
  // Messages are handled in order, so the warning is already logged once frame 50 has come out.
  EXPECT_EQ(
      capture->count_containing(Level::Warn, kHandlersTarget, "joint_states: deserialize RealtimeStreamFrame failed: "),
      1u);
  { auto gone = std::move(in_tx); }
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    return capture->contains(Level::Debug, kHandlersTarget, "joint_states: input closed for sn=H2-LAG, stopping");
  }));
}

TEST(JointTopics, EndWhenNoReceiverIsLeft) {
  kivo::log::ScopedCapture capture;
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto runtime = make_runtime();
  auto out =
      joint_diagnostics::create(std::move(in_rx), params::SdkParamStore::unbound("H2-GONE", 2), {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  { auto gone = std::move(out).value(); }
  // in_tx stays open to the end of the test, so the task has to stop for want of receivers, not
  // because its input closed.
  ASSERT_TRUE(in_tx.send(frame(1)).ok());
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    return capture->contains(Level::Debug, kHandlersTarget,
                             "joint_diagnostics: no receivers left for sn=H2-GONE, stopping");
  }));
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_hand_2::handlers
