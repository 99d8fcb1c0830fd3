// The imu_data handler, computed on the thread that delivers each sample:
// the output copy, made before the input's send returns; an undecodable
// payload; a backlog, computed whole; and how the relay ends. Beside it, the
// task form of the glove loop that the other handlers run, with the same
// filter: a lag, and how the task ends.
#include "kivo_sdk/devices/kivo_glove/handlers/imu_fusion.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::imu_fusion {
namespace {

namespace rt = kivo::rt;
using kivo::log::Level;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_core::schemas::ImuData;

// Two workers let a spawned task run while the test thread polls for its result. The tests of
// create read without waiting where they can, because that handler does its work on the sending
// thread.
rt::Runtime make_runtime() {
  return rt::Runtime::multi_thread({.thread_name = "imu-test", .worker_threads = 2}).value();
}

// Builds a sample whose 27 covariance entries are nonzero and differ from one another: 1 to 9, 20
// to 28 and 40 to 48. An output that dropped, swapped or zeroed one of them would then fail the
// equality check.
ImuData raw(std::uint32_t seq, std::uint64_t t_us) {
  ImuData s{};
  s.header.seq = seq;
  s.header.timestamp_us = t_us;
  s.header.frame_id = "imu_ring";
  s.orientation = {9, 9, 9, 9};  // what the glove left there is replaced
  for (std::size_t i = 0; i < 9; ++i) {
    s.orientation_covariance[i] = 1.0 + static_cast<double>(i);
    s.angular_velocity_covariance[i] = 20.0 + static_cast<double>(i);
    s.linear_acceleration_covariance[i] = 40.0 + static_cast<double>(i);
  }
  // The motion is the same in each sample, so the samples of one test differ only in seq and
  // timestamp.
  s.angular_velocity = {0, 0, 1};
  s.linear_acceleration = {0, 0, 9.81};
  return s;
}

SharedBytes encoded(const ImuData& s) {
  return std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(s));
}

// The handler's filter in the task form of the loop.
rt::Task<void> run(StreamReceiver input, kivo_client::stream::StreamSender output, std::string sn,
                   algorithms::ImuComplementaryFilter filter) {
  // The closure owns its copy of the filter and is mutable, so what fuse changes in it carries
  // over to the next sample. A filter made anew for each message would lose that state.
  return run_glove_loop<ImuData>(std::move(input), std::move(output), std::move(sn), kTexts,
                                 [filter](const ImuData& in) mutable { return std::optional(fuse(filter, in)); });
}

// Computes the expected output with a second filter. The call advances reference, so it has to be
// made exactly once per sample and in the order of sending; a skipped or repeated call would put
// the two filters out of step.
ImuData filtered(algorithms::ImuComplementaryFilter& reference, const ImuData& in) {
  ImuData want = in;
  const auto q = reference.update(in);
  want.orientation = {q[0], q[1], q[2], q[3]};
  // Entry 0 goes from the 1.0 set by raw to 0.0. The other eight, 2.0 to 9.0, must come through as
  // they were sent.
  want.orientation_covariance[0] = 0.0;
  return want;
}

// Takes one message off the stream and decodes it. The result is empty both when the wait gives up
// and when the message taken does not decode, so callers assert on it before they use it.
std::optional<ImuData> next_sample(StreamReceiver& rx) {
  std::optional<ImuData> out;
  kivo_testing::wait_until([&] {
    auto got = rx.try_recv();
    // An error of whatever kind counts as nothing yet. A lag report is therefore passed over, and
    // the next poll reads the oldest message still held.
    if (!got.ok()) return false;
    auto decoded = kivo_core::codec::decode_postcard<ImuData>(*got.value());
    if (decoded.ok()) out = decoded.value();
    return true;
  });
  return out;
}

TEST(ImuDataHandler, OutputIsTheInputWithTheFilteredOrientationBeforeTheSendReturns) {
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto runtime = make_runtime();
  auto out = create(std::move(in_rx), params::SdkParamStore::unbound("GLOVE-1", 1), {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver rx = std::move(out).value();
  // The reference must start from the same kAlpha as the handler and see the same samples, or the
  // orientations drift apart.
  algorithms::ImuComplementaryFilter reference(kAlpha);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Timestamps run 1000000, 1010000, 1020000. The ull suffix makes the product 64 bits wide
    // before it is added.
    const ImuData in = raw(i, 1'000'000 + i * 10'000ull);
    ASSERT_TRUE(in_tx.send(encoded(in)).ok());
    // Computed by the send itself: no other thread has to run first.
    auto got = rx.try_recv();
    ASSERT_TRUE(got.ok()) << i;
    auto decoded = kivo_core::codec::decode_postcard<ImuData>(*got.value());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value(), filtered(reference, in)) << i;
  }
}

TEST(ImuDataHandler, ABacklogIsComputedWholeAndInOrderWithoutLag) {
  // Set up before the handler exists, so that a lag warning during its start would be counted at
  // the end of the test.
  kivo::log::ScopedCapture capture;
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  std::vector<ImuData> sent;
  // Ten samples wait in an input of 16 before the handler is created, so the channel itself drops
  // none of them.
  for (std::uint32_t i = 0; i < 10; ++i) {
    sent.push_back(raw(i, 1000 + i * 10'000ull));
    ASSERT_TRUE(in_tx.send(encoded(sent.back())).ok());
  }
  auto runtime = make_runtime();
  auto out = create(std::move(in_rx), params::SdkParamStore::unbound("GLOVE-4", 1), {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver rx = std::move(out).value();
  // An eleventh sample follows once the handler is running. It has to come out after the ten that
  // were waiting, computed with the filter state they left behind.
  sent.push_back(raw(10, 1000 + 10 * 10'000ull));
  ASSERT_TRUE(in_tx.send(encoded(sent.back())).ok());
  algorithms::ImuComplementaryFilter reference(kAlpha);
  for (const auto& in : sent) {
    // Read without a wait: by the time create and the last send have returned, all eleven results
    // must be in the output.
    auto got = rx.try_recv();
    ASSERT_TRUE(got.ok()) << in.header.seq;
    auto decoded = kivo_core::codec::decode_postcard<ImuData>(*got.value());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value(), filtered(reference, in));
  }
  EXPECT_EQ(capture->count_containing(Level::Warn, kTarget, "imu_data handler: lagged"), 0u);
}

TEST(ImuDataHandler, AClosedInputClosesTheOutput) {
  kivo::log::ScopedCapture capture;
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto runtime = make_runtime();
  auto out = create(std::move(in_rx), params::SdkParamStore::unbound("GLOVE-5", 1), {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver rx = std::move(out).value();
  ASSERT_TRUE(in_tx.send(encoded(raw(1, 1000))).ok());
  { auto gone = std::move(in_tx); }
  ASSERT_TRUE(rx.try_recv().ok());  // what was computed before the close stays readable
  // The block above destroyed the only sender and the one result has been read. The next read must
  // report Closed at once, as the end of the input is passed on without a wait.
  auto ended = rx.try_recv();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().kind, rt::broadcast::TryRecvError::Kind::Closed);
  EXPECT_TRUE(capture->contains(Level::Debug, kTarget, "imu_data handler: source closed"));
}

TEST(ImuDataHandler, LeavesItsInputWhenNoReceiverIsLeft) {
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto runtime = make_runtime();
  auto out = create(std::move(in_rx), params::SdkParamStore::unbound("GLOVE-6", 1), {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  // The handler holds the input's single receiver, which makes this count a way to see whether it
  // is still attached.
  EXPECT_EQ(in_tx.receiver_count(), 1u);
  { auto gone = std::move(out).value(); }
  ASSERT_TRUE(in_tx.send(encoded(raw(1, 1000))).ok());
  // The sender is still alive here, so the fall from 1 to 0 comes from the missing output receiver
  // and not from a closed input.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return in_tx.receiver_count() == 0; }));
}

TEST(ImuDataHandler, UndecodablePayloadIsWarnedAndSkipped) {
  kivo::log::ScopedCapture capture;
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto runtime = make_runtime();
  auto out = create(std::move(in_rx), params::SdkParamStore::unbound("GLOVE-2", 1), {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver out_rx = std::move(out).value();
  // The channel carries bytes of any content, so the send succeeds; a lone byte is too short to be
  // an ImuData and fails in the handler's decoding.
  ASSERT_TRUE(in_tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x01})).ok());
  ASSERT_TRUE(in_tx.send(encoded(raw(7, 1000))).ok());
  const auto got = next_sample(out_rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header.seq, 7u);  // the first output is the good sample
  EXPECT_EQ(capture->count_containing(Level::Warn, kTarget, "imu_data handler: failed to deserialize ImuData: "), 1u);
}

TEST(GloveLoopTask, LagIsCountedUnderImuDataAndTheFilterGoesOn) {
  kivo::log::ScopedCapture capture;
  const std::string sn = "GLOVE-LAG-RING";
  // The counter is looked up by serial and stream name and is not owned by this test, so the check
  // below uses the rise since this reading and not the total.
  const std::uint64_t before = stream_stats::stream_stats_for(sn, "imu_data")->lagged();
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  // All 56 sends are done before the task exists. The input keeps the newest 16, so 56 - 16 = 40
  // are lost, seq 0 to 39, and the first sample the task can read is seq 40.
  for (std::uint32_t i = 0; i < 56; ++i) ASSERT_TRUE(in_tx.send(encoded(raw(i, 1000 + i * 10'000ull))).ok());
  // Room for 64 results, more than the 16 samples that survive, so the output adds no lag of its
  // own.
  auto [out_tx, out_rx] = rt::broadcast::channel<SharedBytes>(64);
  auto runtime = make_runtime();
  auto task = runtime.spawn(run(std::move(in_rx), std::move(out_tx), sn, algorithms::ImuComplementaryFilter(kAlpha)));
  const auto first = next_sample(out_rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.seq, 40u);
  EXPECT_EQ(stream_stats::stream_stats_for(sn, "imu_data")->lagged() - before, 40u);
  // The loss is reported once with its size, not once for each lost message.
  EXPECT_EQ(capture->count_containing(Level::Warn, kTarget, "imu_data handler: lagged"), 1u);
  EXPECT_TRUE(capture->contains(Level::Warn, kTarget, "imu_data handler: lagged 40 messages"));

  // A closed input: the debug line, and the task ends.
  { auto gone = std::move(in_tx); }
  EXPECT_TRUE(kivo_testing::wait_until([&] { return task.is_finished(); }));
  EXPECT_TRUE(capture->contains(Level::Debug, kTarget, "imu_data handler: source closed"));
}

TEST(GloveLoopTask, EndsWhenNoReceiverIsLeft) {
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto [out_tx, out_rx] = rt::broadcast::channel<SharedBytes>(kOutputCapacity);
  auto runtime = make_runtime();
  auto task =
      runtime.spawn(run(std::move(in_rx), std::move(out_tx), "GLOVE-3", algorithms::ImuComplementaryFilter(kAlpha)));
  { auto gone = std::move(out_rx); }
  ASSERT_TRUE(in_tx.send(encoded(raw(1, 1000))).ok());
  // The input sender is still open, so the task can have ended only because its output lost the
  // last receiver.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return task.is_finished(); }));
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::handlers::imu_fusion
