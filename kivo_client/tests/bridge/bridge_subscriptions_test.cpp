// Device streams shared through a bridge: subscribed only while a remote
// subscriber exists, retried with a growing back-off, held after a failure
// that retrying cannot cure; and the start's own report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge/subscriptions.hpp"
#include "bridge_test_support.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_client {
namespace {

using namespace std::chrono_literals;
using kivo::log::Level;
using kivo_devsim::FaultKind;
using kivo_devsim::is_rx;
using kivo_testing::wait_until;
using testing::BridgeFixture;
using testing::kBridgePrefix;
namespace proto = kivo_core::proto;
namespace subs = bridge::subscriptions;

constexpr std::string_view kSubsTarget = kivo_client::log_target::kBridgeSubscriptions;

// Subscribe requests as the emulator received them. Repeats of a request by the client's own
// transport are removed, so the size counts attempts to subscribe and not frames on the wire.
std::vector<kivo_devsim::RecordedFrame> first_subscribes(const kivo_devsim::Device& sim) {
  auto frames = sim.frames(is_rx(proto::msg::kSub));
  std::erase_if(frames, [](const auto& f) { return f.retransmission(); });
  return frames;
}

// The step after 3200 ms would be 6400 ms; it is cut to 5000 ms and stays there.
TEST(BridgeBackoffTest, DoublesUpToFiveSeconds) {
  std::chrono::milliseconds b = subs::kInitialBackoff;
  std::vector<long> seen;
  for (int i = 0; i < 8; ++i) {
    // Recorded before it is advanced, so the first entry is the initial back-off itself.
    seen.push_back(static_cast<long>(b.count()));
    b = subs::next_backoff(b);
  }
  EXPECT_EQ(seen, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));
}

// Errors that may pass with time, such as a lost connection, a time-out or lag, are retried; a
// wrong path or a schema mismatch is not. SessionError appears on both sides, so the outer error
// type alone does not decide.
TEST(BridgeBackoffTest, ClassifiesSubscribeErrors) {
  const struct {
    ClientError error;
    bool retried;
  } cases[] = {
      {TransportError(transport_error::ConnectionClosed{}), true},
      {ClientError::ConnectionTimeout{}, true},
      {ClientError::OperationTimeout{}, true},
      {ClientError::Disconnected{}, true},
      {ClientError::NoData{}, true},
      {ClientError::ClockJump{1, 2}, true},
      {ClientError::Lagged{3}, true},
      {SessionError(SessionError::NotEstablished{}), true},
      {SessionError(SessionError::HeartbeatTimeout{}), true},
      {ClientError::Protocol{"x"}, false},
      {ClientError::StreamNotFound{}, false},
      {ClientError::PathNotFound{"p"}, false},
      {ClientError::InvalidPath{"p"}, false},
      {ClientError::SchemaMismatch{1, 2, "p"}, false},
      {ClientError::DeserializeError{}, false},
      {ClientError::Unsupported{"u"}, false},
      {SessionError(SessionError::AlreadyExists{}), false},
      {SessionError(SessionError::SessionIdMismatch{1, 2}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(subs::is_retried(c.error), c.retried) << c.error.to_string();
}

class BridgeSubscriptionTest : public BridgeFixture {};

TEST_F(BridgeSubscriptionTest, StartReportCountsResourcesAndPutsOnline) {
  kivo::log::ScopedCapture logs(Level::Info);
  start_device();
  auto status = remote_.declare_subscriber(std::string(kBridgePrefix) + "@status");
  ASSERT_TRUE(status.ok());
  start_bridge();
  // The numbers follow from the profile: value, write_only and stream make 3 resources, and only
  // stream has "sub" access. The 2 queryables and 2 management tasks do not grow with the
  // resources; the one-resource device further down reports the same two figures.
  EXPECT_TRUE(logs->contains(Level::Info, kivo_client::log_target::kBridge,
                             "Bridge started: 3 resources, 2 queryables, 1 subscribable resources, 2 management tasks"))
      << (logs->lines().empty() ? "" : logs->lines().back().message);
  auto online = status.value().receiver().recv_for(10s);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->payload.to_string(), "online");
  // Nobody subscribed: the device streams nothing.
  EXPECT_EQ(dev_.sim->count(is_rx(proto::msg::kSub)), 0u);
}

TEST_F(BridgeSubscriptionTest, RemoteSubscriberGetsOneDeviceStreamUntilItLeaves) {
  start_device();
  start_bridge();
  auto sub = remote_.declare_subscriber(std::string(kBridgePrefix) + "stream");
  ASSERT_TRUE(sub.ok());
  for (int i = 0; i < 5; ++i) {
    auto s = sub.value().receiver().recv_for(10s);
    ASSERT_TRUE(s) << i;
    // The profile's payload_size: the bridge passes on the whole payload and adds nothing to it.
    EXPECT_EQ(s->payload.size(), 200u);
  }
  // Five samples have come through, but the device was asked once: the bridge keeps one
  // subscription open and forwards from it.
  EXPECT_EQ(first_subscribes(*dev_.sim).size(), 1u);
  EXPECT_EQ(dev_.sim->streams().size(), 1u);

  // The only remote subscriber leaves, which must close the stream on the device. The count after
  // it is still 1, so the bridge did not subscribe again in between.
  sub.value().undeclare();
  EXPECT_TRUE(wait_until([&] { return dev_.sim->streams().empty(); }));
  EXPECT_EQ(first_subscribes(*dev_.sim).size(), 1u);
}

TEST_F(BridgeSubscriptionTest, PathNotFoundStaysBlockedUntilMatchingChanges) {
  kivo::log::ScopedCapture logs(Level::Debug);
  start_device();
  start_bridge();
  // The device no longer knows the stream: its subscribe fails with PathNotFound.
  auto map = dev_.device->capabilities();
  // Only the client's copy of the capabilities loses the entry; the emulator still has the stream.
  // This has to come after start_bridge(), because a bridge started later would not offer the key
  // at all.
  std::erase_if(map.resources, [](const CapabilityEntry& e) { return e.path == "stream"; });
  dev_.device->replace_capabilities(std::move(map));
  const auto failures = [&] {
    return logs->count_containing(Level::Warn, kSubsTarget, "Bridge SUB stream failed: Resource path not found");
  };

  auto sub = remote_.declare_subscriber(std::string(kBridgePrefix) + "stream");
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(wait_until([&] { return failures() == 1; }));
  // With the usual back-off, retries would have come about 100, 300 and 700 ms after the failure,
  // so three of them fit into this wait.
  std::this_thread::sleep_for(800ms);  // several back-off periods: a retry would have come
  EXPECT_EQ(failures(), 1u);

  sub.value().undeclare();
  // The bridge must have noticed that nobody is subscribed before the next subscriber appears. If
  // the two changes ran together, it might see no change, and the block would stay.
  ASSERT_TRUE(wait_until([&] { return logs->contains(Level::Debug, kSubsTarget, "Bridge matching stream: false"); }));
  auto again = remote_.declare_subscriber(std::string(kBridgePrefix) + "stream");
  ASSERT_TRUE(again.ok());
  // The second failure is the expected outcome: the path is still missing, and a new attempt shows
  // that the block was lifted.
  EXPECT_TRUE(wait_until([&] { return failures() == 2; }));
}

TEST_F(BridgeSubscriptionTest, FailingSubscribeIsRetriedWithGrowingBackoff) {
  kivo::log::ScopedCapture logs(Level::Debug);
  auto quick = testing::test_options();
  // A short time-out without retransmission makes each attempt fail quickly and on its own, so
  // that the gaps between attempts consist mainly of the back-off.
  quick.request_timeout = 200;
  quick.max_retries = 0;
  start_device(testing::kBridgeProfile, quick);
  start_bridge();
  // Only the responses are dropped. The requests still reach the emulator, which records when each
  // one arrived. The fault is set before anyone subscribes, so the first attempt already goes
  // unanswered.
  dev_.sim->add_fault({FaultKind::Drop, proto::msg::kSubResp, 1000, 0});
  auto sub = remote_.declare_subscriber(std::string(kBridgePrefix) + "stream");
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(wait_until([&] { return first_subscribes(*dev_.sim).size() >= 5; }, 30s));
  const auto attempts = first_subscribes(*dev_.sim);
  // Five requests prove four retries; the fifth attempt may still be waiting for its response and
  // need not have been logged.
  EXPECT_GE(logs->count_containing(Level::Debug, kSubsTarget, "Bridge SUB stream will retry: "), 4u);
  // Each attempt waits out its time-out, then the back-off: 100, 200, 400, 800 ms.
  std::chrono::milliseconds gaps[5]{};
  // gaps[k] is the time between attempts k - 1 and k, and gaps[0] stays zero. The shift gives the
  // back-off in between: 100 << 0 is 100 ms for k = 1, and 100 << 3 is 800 ms for k = 4.
  for (std::size_t k = 1; k < 5; ++k) {
    gaps[k] = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[k].at - attempts[k - 1].at);
    const auto backoff = std::chrono::milliseconds(100 << (k - 1));
    // Plus the time-out, less what a late receipt of the previous attempt
    // takes off on a loaded machine.
    EXPECT_GE(gaps[k], backoff) << k;
    EXPECT_LT(gaps[k], backoff + 5000ms) << k;
  }
  // The back-off grows: the fourth wait is 700 ms longer than the first. A
  // fixed back-off, long enough for the fourth gap's floor above (600 ms at
  // least), gives no difference at all; a loaded machine that lengthens the first gap is
  // allowed more than half of it.
  EXPECT_GE(gaps[4] - gaps[1], 300ms);
  sub.value().undeclare();
}

TEST_F(BridgeSubscriptionTest, DeviceWithoutStreamsStillReportsStatus) {
  kivo::log::ScopedCapture logs(Level::Info);
  start_device(R"({
    "name": "plain", "serial_number": "BR.01", "model": "bridge test", "device_type": 254, "firmware": "2.1.0",
    "resources": [{"path": "value", "access": ["get"], "schema_id": "0x0003", "value": 1}]})");
  auto status = remote_.declare_subscriber(std::string(kBridgePrefix) + "@status");
  ASSERT_TRUE(status.ok());
  start_bridge();
  EXPECT_TRUE(
      logs->contains(Level::Info, kivo_client::log_target::kBridge,
                     "Bridge started: 1 resources, 2 queryables, 0 subscribable resources, 2 management tasks"));
  // Stopped here and not left to TearDown, because "offline" is sent when the bridge ends. The
  // later call from TearDown finds bridge_ empty and returns at once.
  stop_bridge();
  std::vector<std::string> seen;
  // Waits up to 10 s for each of the two expected messages, then looks once more without waiting,
  // so that a third message already there would make the comparison fail.
  while (auto s = status.value().receiver().recv_for(seen.size() < 2 ? 10s : 0s))
    seen.push_back(s->payload.to_string());
  EXPECT_EQ(seen, (std::vector<std::string>{"online", "offline"}));
}

}  // namespace
}  // namespace kivo_client
