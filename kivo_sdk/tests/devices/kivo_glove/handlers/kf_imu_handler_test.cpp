// The kf_imu handlers: decimated filter steps on the shared filters, every
// message forwarded as received.
#include "kivo_sdk/devices/kivo_glove/handlers/kf_imu.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::kf_imu {
namespace {

namespace rt = kivo::rt;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_core::schemas::ImuData;

rt::Runtime make_runtime() {
  return rt::Runtime::multi_thread({.thread_name = "kf-imu-test", .worker_threads = 2}).value();
}

// Within these tests messages differ in seq and in the x acceleration. Equal arguments give equal
// bytes, which lets a test rebuild a message to compare with.
SharedBytes encoded(std::uint32_t seq, double ax) {
  ImuData s{};
  s.header.seq = seq;
  s.angular_velocity = {0.01, -0.02, 0.03};
  s.linear_acceleration = {ax, 9.7, 0.5};
  return std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(s));
}

// Returns the next message undecoded, or a null pointer when the wait gives up. A caller that
// dereferences the result needs a message to have arrived.
SharedBytes next_message(StreamReceiver& rx) {
  SharedBytes out;
  kivo_testing::wait_until([&] {
    auto got = rx.try_recv();
    if (!got.ok()) return false;
    out = got.value();
    return true;
  });
  return out;
}

// 800 calls make 100 whole groups of eight, and 100 * 5 = 500. Each call to due moves the pattern
// on by one, so it belongs exactly once to each message.
TEST(Decimator, FiveOfEveryEight) {
  Decimator d;
  int due = 0;
  for (int i = 0; i < 800; ++i) due += d.due();
  EXPECT_EQ(due, 500);
}

TEST(KfImuHandler, FingerStreamStepsFiveOfEightAndForwardsAll) {
  auto store = params::SdkParamStore::unbound("GL-KF-H1", 1);
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto runtime = make_runtime();
  auto out = finger_handler("ring")(std::move(in_rx), store, {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver rx = std::move(out).value();
  for (std::uint32_t i = 0; i < 800; ++i) {
    const SharedBytes sent = encoded(i, 0.1 * (i % 7));
    ASSERT_TRUE(in_tx.send(sent).ok());
    // Each message is read back before the next is sent, so neither channel fills up and all 800
    // can be compared.
    const SharedBytes got = next_message(rx);
    ASSERT_TRUE(got);
    // Compares the bytes, not the decoded values: the handler must pass on what it received,
    // whether or not the filter used it.
    ASSERT_EQ(*got, *sent) << i;
  }
  // Looks up the filter that the handler steps. Serial, hand and finger must all match the
  // handler's, or the count would be read from another filter.
  auto state = model::KfSharedState::get_or_create(*store, Handedness::Left, "ring");
  std::lock_guard lk(state->mu);
  // 800 * 5 / 8 = 500 steps, although all 800 messages were forwarded.
  EXPECT_EQ(state->filter.imu_steps, 500u);
  // Takes this serial's filters out of the shared registry so that they do not outlive the test.
  // The lock is still held here, which works because state keeps the mutex alive until after lk is
  // released.
  model::KfSharedState::remove_serial("GL-KF-H1");
}

TEST(KfImuHandler, PalmStreamFeedsAllFiveFingersAndForwardsUndecodable) {
  auto store = params::SdkParamStore::unbound("GL-KF-H2", 1);
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto runtime = make_runtime();
  auto out = palm_handler()(std::move(in_rx), store, {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver rx = std::move(out).value();
  const SharedBytes junk = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x01});
  ASSERT_TRUE(in_tx.send(junk).ok());  // not due: forwarded without decoding
  EXPECT_EQ(*next_message(rx), *junk);
  ASSERT_TRUE(in_tx.send(encoded(1, 0.0)).ok());  // due
  // The filters are checked as soon as this message is out, so the test relies on the handler
  // stepping them before it forwards.
  ASSERT_TRUE(next_message(rx));
  // One palm sample must reach the filters of all five fingers, not just one.
  for (std::string_view f : kFingers) {
    auto state = model::KfSharedState::get_or_create(*store, Handedness::Left, f);
    std::lock_guard lk(state->mu);
    EXPECT_TRUE(state->filter.palm_initialised()) << f;
  }
  model::KfSharedState::remove_serial("GL-KF-H2");
}

// The output holds the last 16 messages: a subscriber that read nothing of 24
// forwarded ones has lost the first 8.
TEST(KfImuHandler, OutputHoldsSixteenMessages) {
  struct Case {
    const char* serial;
    bool palm;
  };
  for (const Case& c : {Case{"GL-KF-H4", false}, Case{"GL-KF-H5", true}}) {
    auto store = params::SdkParamStore::unbound(c.serial, 1);
    auto state = model::KfSharedState::get_or_create(*store, Handedness::Left, "ring");
    // The number of owners before the handler exists. The running task adds its own, so a return
    // to this number shows that the task has let go.
    const long idle = state.use_count();
    // An input of 64 takes all 24 messages without loss, so the lag seen below can come only from
    // the output.
    auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(64);
    auto runtime = make_runtime();
    auto out = (c.palm ? palm_handler() : finger_handler("ring"))(std::move(in_rx), store, {}, runtime.handle());
    ASSERT_TRUE(out.ok());
    StreamReceiver rx = std::move(out).value();
    for (std::uint32_t i = 0; i < 24; ++i) ASSERT_TRUE(in_tx.send(encoded(i, 0.1)).ok());
    // The task forwards all 24, sees its input close and lets go of the filter.
    { auto drop = std::move(in_tx); }
    // Reading sooner could take messages out while the task is still forwarding, and the count of
    // skipped ones would then depend on timing.
    ASSERT_TRUE(kivo_testing::wait_until([&] { return state.use_count() == idle; })) << c.serial;
    // The first read reports the loss, 24 - 16 = 8, and hands out no message. The reads after it
    // start at seq 8 and end at seq 23.
    auto first = rx.try_recv();
    ASSERT_FALSE(first.ok()) << c.serial;
    EXPECT_EQ(first.error().kind, rt::broadcast::TryRecvError::Kind::Lagged) << c.serial;
    EXPECT_EQ(first.error().skipped, 8u) << c.serial;
    for (std::uint32_t i = 8; i < 24; ++i) {
      auto got = rx.try_recv();
      ASSERT_TRUE(got.ok()) << c.serial << " " << i;
      EXPECT_EQ(*got.value(), *encoded(i, 0.1)) << c.serial << " " << i;
    }
    state.reset();
    model::KfSharedState::remove_serial(c.serial);
  }
}

TEST(KfImuHandler, FingerTaskEndsWhenTheSourceCloses) {
  auto store = params::SdkParamStore::unbound("GL-KF-H3", 1);
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto runtime = make_runtime();
  auto out = finger_handler("index")(std::move(in_rx), store, {}, runtime.handle());
  ASSERT_TRUE(out.ok());
  StreamReceiver rx = std::move(out).value();
  { auto drop = std::move(in_tx); }
  // No message was ever sent, so the reads find the output empty until the task ends and its
  // sender goes; then they report Closed.
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    auto got = rx.try_recv();
    return !got.ok() && got.error().kind == rt::broadcast::TryRecvError::Kind::Closed;
  }));
  model::KfSharedState::remove_serial("GL-KF-H3");
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::handlers::kf_imu
