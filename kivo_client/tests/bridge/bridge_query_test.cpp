// Queries of other processes against a bridged device: the answers, the
// refusal of writes, the limits on GETs in flight, the queue age and the
// queue capacities, and what queued queries get when the bridge stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bridge/query.hpp"
#include "bridge_test_support.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_client {
namespace {

using namespace std::chrono_literals;
using namespace bridge::query;
using kivo_devsim::FaultKind;
using kivo_devsim::is_rx;
using kivo_devsim::is_tx;
using testing::Answers;
using testing::BridgeFixture;
using testing::kBridgePrefix;
namespace proto = kivo_core::proto;

std::string err(std::string_view text) { return "err:" + std::string(text); }

// First transmissions of GET requests, in the order the device received them.
std::vector<kivo_devsim::RecordedFrame> first_gets(const kivo_devsim::Device& sim) {
  auto frames = sim.frames(is_rx(proto::msg::kGet));
  std::erase_if(frames, [](const auto& f) { return f.retransmission(); });
  return frames;
}

// Generous request time-outs: a delayed answer must not be retried.
device::ConnectOptions patient() {
  auto o = testing::test_options();
  o.request_timeout = 8000;
  return o;
}

class BridgeQueryTest : public BridgeFixture {};

TEST_F(BridgeQueryTest, AnswersEveryKindOfQuery) {
  start_device();
  start_bridge();
  const std::string p = kBridgePrefix;
  const auto value = dev_.sim->value("value");
  ASSERT_TRUE(value);
  const std::string value_text(value->begin(), value->end());

  struct Case {
    std::string selector;
    std::optional<std::string> payload;
    Answers expected;
  } cases[] = {
      {p + "*", {}, {err(kExactPathOnly)}},
      {p + "**", {}, {err(kExactPathOnly)}},
      {p + "@capability?kind=nothing", {}, {err(kUnsupportedCapabilityQuery)}},
      {p + "missing", {}, {err(kUnknownResource)}},
      {p + "missing", "7", {err(kUnknownResource)}},
      {p + "value", "7", {err(kDirectOnly)}},
      {p + "write_only", {}, {err(kNotReadable)}},
      {p + "stream", {}, {err(kNotReadable)}},
      {p + "value", {}, {"ok:" + value_text}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.selector, c.payload), c.expected) << c.selector;

  // The summary page is served from memory.
  const auto summary = ask(p + "@capability?kind=summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_TRUE(summary[0].starts_with("ok:{")) << summary[0];
  EXPECT_NE(summary[0].find("BR.01"), std::string::npos) << summary[0];

  // A failing device GET.
  dev_.sim->add_fault({FaultKind::Status, proto::msg::kGetResp, 1, 1});
  EXPECT_EQ(ask(p + "value"), Answers{err(kRequestFailed)});

  // Nothing written reaches the device: neither a query with a payload nor a put.
  ASSERT_TRUE(remote_.put(p + "value", kivo::zenoh::Bytes::from_string("9")).ok());
  EXPECT_EQ(ask(p + "value", "9"), Answers{err(kDirectOnly)});
  EXPECT_EQ(ask(p + "value"), Answers{"ok:" + value_text});  // queries are answered in order after the put
  EXPECT_EQ(dev_.sim->count(is_rx(proto::msg::kSet)), 0u);
  EXPECT_EQ(dev_.sim->value("value"), value);
}

TEST_F(BridgeQueryTest, AtMostFourGetsInFlightAndOldQueriesAreBusy) {
  start_device(testing::kBridgeProfile, patient());
  start_bridge();
  dev_.sim->clear_record();
  dev_.sim->add_fault({FaultKind::Delay, proto::msg::kGetResp, 6, 1500});
  std::vector<kivo::zenoh::Receiver<kivo::zenoh::Reply>> pending;
  for (int i = 0; i < 6; ++i) pending.push_back(query(std::string(kBridgePrefix) + "value"));
  std::vector<Answers> answers;
  for (auto& r : pending) answers.push_back(testing::collect(std::move(r)));

  // Four reached the device before its first answer; the other two waited
  // in the queue for longer than a second and never reached it.
  const auto gets = first_gets(*dev_.sim);
  EXPECT_EQ(gets.size(), 4u);
  const auto answered = dev_.sim->frames(is_tx(proto::msg::kGetResp));
  ASSERT_FALSE(answered.empty());
  for (const auto& g : gets) EXPECT_LT(g.at, answered.front().at);
  const auto busy = std::count(answers.begin(), answers.end(), Answers{err(kBusy)});
  const auto ok = std::count_if(answers.begin(), answers.end(),
                                [](const Answers& a) { return a.size() == 1 && a[0].starts_with("ok:"); });
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(busy, 2);
}

TEST_F(BridgeQueryTest, StopAnswersQueuedAndRunningQueriesDisconnected) {
  start_device(testing::kBridgeProfile, patient());
  auto status = remote_.declare_subscriber(std::string(kBridgePrefix) + "@status");
  ASSERT_TRUE(status.ok());
  start_bridge();
  auto online = status.value().receiver().recv_for(10s);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->payload.to_string(), "online");

  dev_.sim->add_fault({FaultKind::Delay, proto::msg::kGetResp, 6, 2000});
  std::vector<kivo::zenoh::Receiver<kivo::zenoh::Reply>> pending;
  for (int i = 0; i < 6; ++i) pending.push_back(query(std::string(kBridgePrefix) + "value"));
  // All six have reached the bridge's queue, four of them the device.
  ASSERT_TRUE(testing::queued_callbacks_ran(*bridge_session_));
  ASSERT_TRUE(dev_.sim->wait_count(is_rx(proto::msg::kGet), 4, 10s));
  stop_bridge();
  for (auto& r : pending) EXPECT_EQ(testing::collect(std::move(r)), Answers{err(kDisconnected)});

  auto offline = status.value().receiver().recv_for(10s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->payload.to_string(), "offline");
  auto alive = remote_.liveliness().get(std::string(kBridgePrefix) + "@alive");
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(testing::collect(std::move(alive).value()), Answers{});
  // Nobody answers for the device any more.
  EXPECT_EQ(ask(std::string(kBridgePrefix) + "value"), Answers{});
}

// The queue in front of the query task: 64 queries wait, 64 more wait for a
// busy answer, every further one is dropped without an answer.
TEST(BridgeQueryQueueTest, SixtyFourQueuedSixtyFourRejectedTheRestUnanswered) {
  auto bridge_side = testing::local_session();
  auto remote = testing::local_session();
  auto [own_tx, own_rx] = kivo::rt::mpsc::channel<BridgeQuery>(kQueueCapacity);
  auto [rej_tx, rej_rx] = kivo::rt::mpsc::channel<kivo::zenoh::Query>(kQueueCapacity);
  auto queryable = bridge_side.declare_queryable(
      "kivo/Q1/**", [own = own_tx, rej = rej_tx](const kivo::zenoh::Query& q) { on_query(own, rej, q); });
  ASSERT_TRUE(queryable.ok());

  constexpr int kSent = 140;
  std::vector<kivo::zenoh::Receiver<kivo::zenoh::Reply>> pending;
  for (int i = 0; i < kSent; ++i) {
    kivo::zenoh::GetOptions o;
    o.timeout = 30s;
    auto r = remote.get("kivo/Q1/r" + std::to_string(i), o);
    ASSERT_TRUE(r.ok());
    pending.push_back(std::move(r).value());
  }
  ASSERT_TRUE(kivo_testing::wait_until([&] { return rej_rx.len() == kQueueCapacity; }));
  EXPECT_EQ(own_rx.len(), kQueueCapacity);
  // The dropped ones end at once without an answer.
  for (int i = 2 * static_cast<int>(kQueueCapacity); i < kSent; ++i) {
    EXPECT_EQ(testing::collect(std::move(pending[i])), Answers{}) << i;
  }
  // The queued ones are still open.
  EXPECT_FALSE(pending[0].closed());
  EXPECT_FALSE(pending[kQueueCapacity].closed());
  // Queue order is arrival order: the first 64 in the own queue, the next 64 rejected.
  auto first = own_rx.try_recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().query.key_expr().as_str(), "kivo/Q1/r0");
  auto rejected = rej_rx.try_recv();
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ(rejected.value().key_expr().as_str(), "kivo/Q1/r64");
  (void)bridge_side.close();
  (void)remote.close();
}

}  // namespace
}  // namespace kivo_client
