// Real subscriptions: one device stream and one forwarder per (device,
// topic) shared by reference counting, the concurrent first subscription,
// the end of a device stream, and releases routed by what was subscribed.
#include <gtest/gtest.h>

#include <thread>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::hub {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::stream::SharedBytes;
using TryKind = kivo::rt::broadcast::TryRecvError::Kind;

using kivo_core::access::kSubscribe;

// Takes the bytes by value and moves them into a const vector behind a shared pointer, so a test
// can hand out one payload and later compare pointers to prove that nobody copied it.
SharedBytes shared(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// The next message of a receiver, waited for; null when none came.
SharedBytes next_of(kivo_client::stream::StreamReceiver& rx) {
  // Stays null until a message arrives. A failed try_recv of any kind, a lag as much as an empty
  // channel, is only retried, so callers of this helper never see what the error was.
  SharedBytes got;
  kivo_testing::wait_until([&] {
    auto r = rx.try_recv();
    if (r.ok()) got = std::move(r).value();
    return got != nullptr;
  });
  // The result of the wait is not used: when it gives up, got is still null, and the caller's own
  // check fails.
  return got;
}

// Googletest builds a new fixture for each test, so hub, backend and client start fresh. The
// literal stream ids 1 and 2 in the tests rely on that.
class RealSubscriptions : public ::testing::Test {
 protected:
  // Runs after the member initialisers below, so hub_ and sn_ are ready here. Subscribing comes
  // later, in the tests, when the device is already known to the hub.
  RealSubscriptions() { hub_->register_device(sn_, device_class::kDefault, params::SdkParamStore::unbound(sn_, 0)); }
  // The expected log lines spell this name out, so changing it means changing them too.
  std::string sn_ = "RS1";
  std::shared_ptr<Hub> hub_ =
      Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  std::shared_ptr<testing::StreamBackend> backend_ = std::make_shared<testing::StreamBackend>();
  // Members are initialised in the order they are declared, and this one reads backend_ and sn_,
  // so it has to stay below both.
  std::shared_ptr<kivo_client::ClientDevice> client_ =
      testing::stream_client(backend_, {testing::entry("s1", kSubscribe), testing::entry("tf", kSubscribe)}, sn_);
};

TEST_F(RealSubscriptions, ReferenceCountsOverSubscribeAndRelease) {
  ScopedCapture capture(Level::Debug);
  // Keeps each subscription, receiver included, alive to the end of the test, so the counts below
  // fall through the release calls alone.
  std::vector<HubSubscription> held;
  std::uint16_t first_id = 0;
  struct Step {
    bool subscribe;
    std::optional<std::uint64_t> count_after;  // none: no record
    std::string line;                          // expected debug line, "" for none
  };
  // The rows run in order against one hub and each builds on the one before. Three subscribes take
  // the count to 1, 2, 3; three releases take it to 2, 1 and then no record; a fourth release
  // changes nothing. The last subscribe opens a new device stream, hence stream_id=2, where the
  // reuses kept 1.
  const std::vector<Step> steps = {
      {true, 1, "Created subscription for 's1' on device 'RS1' (stream_id=1)"},
      {true, 2, "Reusing subscription for 's1' on device 'RS1' (stream_id=1, ref_count=2)"},
      {true, 3, "Reusing subscription for 's1' on device 'RS1' (stream_id=1, ref_count=3)"},
      {false, 2, "Releasing subscription for 's1' on device 'RS1' (ref_count: 3 -> 2)"},
      {false, 1, "Releasing subscription for 's1' on device 'RS1' (ref_count: 2 -> 1)"},
      {false, std::nullopt, "Cleaning up subscription for topic 's1' on device 'RS1'"},
      {false, std::nullopt, ""},  // nothing left to release: silent
      {true, 1, "Created subscription for 's1' on device 'RS1' (stream_id=2)"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // Without this, a line from an earlier step could satisfy a later one, and the silent step
    // could never find the sink empty.
    capture.sink().clear();
    if (s.subscribe) {
      auto sub = hub_->subscribe_real(sn_, "s1", client_);
      ASSERT_TRUE(sub.ok()) << i;
      EXPECT_EQ(sub->kind, SubscriptionKind::Real);
      // Zero stands for not set yet, which works because the first id is 1, as the expected lines
      // show. Later subscriptions leave it alone.
      if (first_id == 0) first_id = sub->stream_id;
      held.push_back(std::move(sub).value());
    } else {
      hub_->release(sn_, "s1", SubscriptionKind::Real);
    }
    const auto state = hub_->real_subscription(sn_, "s1");
    // Comparing optionals keeps a missing record apart from a record whose count is 0: after the
    // last release the record itself must be gone.
    EXPECT_EQ(state ? std::optional<std::uint64_t>(state->ref_count) : std::nullopt, s.count_after) << "step " << i;
    if (s.line.empty()) {
      EXPECT_TRUE(capture->lines().empty()) << "step " << i;
    } else {
      EXPECT_TRUE(capture->contains(Level::Debug, kHubLogTarget, s.line)) << "step " << i << ": " << s.line;
    }
  }
  // Two device streams were opened in all; the first was cancelled when its
  // record went.
  EXPECT_EQ(backend_->subscribe_calls(), 2);
  // Waited for rather than checked at once, so the test does not depend on the cancel being done
  // when release returns. The whole list is compared, so a cancel of the second stream would fail
  // as well.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return backend_->cancelled() == std::vector<std::uint16_t>{first_id}; }));
}

TEST_F(RealSubscriptions, ReceiversShareEveryMessageWithoutCopies) {
  auto a = hub_->subscribe_real(sn_, "s1", client_);
  ASSERT_TRUE(a.ok());
  const auto early = shared({1});
  ASSERT_EQ(backend_->publish_shared("s1", early), 1);
  // Reading this message before b joins empties a's channel, so the checks at the end concern the
  // later message alone.
  ASSERT_EQ(next_of(a->receiver), early);

  auto b = hub_->subscribe_real(sn_, "s1", client_);  // joins: sees only what follows
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->stream_id, a->stream_id);
  EXPECT_EQ(backend_->subscribe_calls(), 1);
  const auto later = shared({2, 3});
  backend_->publish_shared("s1", later);
  // The very payload the device delivered, to each receiver, once.
  EXPECT_EQ(next_of(a->receiver).get(), later.get());
  // Compares addresses, not bytes: a copy with equal content would fail.
  EXPECT_EQ(next_of(b->receiver).get(), later.get());
  EXPECT_EQ(a->receiver.try_recv().error().kind, TryKind::Empty);
  EXPECT_EQ(b->receiver.try_recv().error().kind, TryKind::Empty);
}

TEST_F(RealSubscriptions, ConcurrentFirstSubscriptionsKeepOneRecord) {
  ScopedCapture capture(Level::Debug);
  backend_->gate_subscribers(2);  // both callers open a device stream before either inserts
  // Each thread fills its own optional, and the main thread reads them only after both joins, so
  // no lock is needed.
  std::optional<kivo::Result<HubSubscription, SdkError>> r1, r2;
  std::thread t1([&] { r1.emplace(hub_->subscribe_real(sn_, "s1", client_)); });
  std::thread t2([&] { r2.emplace(hub_->subscribe_real(sn_, "s1", client_)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1->ok() && r2->ok());
  EXPECT_EQ(backend_->subscribe_calls(), 2);
  // Two device streams were opened but one record is kept. Its count of 2 covers both callers, and
  // both hold the id of the stream that stayed.
  ASSERT_EQ(hub_->real_subscription_count(), 1u);
  const auto state = hub_->real_subscription(sn_, "s1");
  EXPECT_EQ(state->ref_count, 2u);
  EXPECT_EQ((*r1)->stream_id, state->stream_id);
  EXPECT_EQ((*r2)->stream_id, state->stream_id);
  // Either thread may win. If the record kept stream 1 the loser is 2, otherwise it is 1.
  const std::uint16_t loser = state->stream_id == 1 ? 2 : 1;
  EXPECT_TRUE(capture->contains(
      Level::Debug, kHubLogTarget,
      fmt::format("Reusing subscription for 's1' on device 'RS1' (race resolved, stream_id={})", state->stream_id)));
  // Only the loser's device stream is cancelled; the winner's still flows to both.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return backend_->cancelled() == std::vector<std::uint16_t>{loser}; }));
  // Sent only after the loser's cancel was seen, so what both receivers get came through the
  // remaining stream.
  backend_->publish("s1", {9});
  EXPECT_NE(next_of((*r1)->receiver), nullptr);
  EXPECT_NE(next_of((*r2)->receiver), nullptr);
}

TEST_F(RealSubscriptions, OpenFailuresRecordNothing) {
  auto missing = hub_->subscribe_real(sn_, "not/declared", client_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Path not found: not/declared");
  // The error stays set on the backend until it is cleared below, so this subscribe fails while
  // opening a topic that is declared.
  backend_->set_subscribe_error(kivo_client::ClientError::OperationTimeout{});
  auto refused = hub_->subscribe_real(sn_, "s1", client_);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<SdkError::OperationTimeout>()) << refused.error().to_string();
  EXPECT_EQ(hub_->real_subscription_count(), 0u);
  backend_->set_subscribe_error(std::nullopt);
  auto fresh = hub_->subscribe_real(sn_, "s1", client_);
  ASSERT_TRUE(fresh.ok());
  // A count of 1, not 2, shows that the refused attempt on the same topic left no reference
  // behind.
  EXPECT_EQ(hub_->real_subscription(sn_, "s1")->ref_count, 1u);
}

TEST_F(RealSubscriptions, EndedDeviceStreamLeavesTheRecord) {
  ScopedCapture capture(Level::Trace);
  auto a = hub_->subscribe_real(sn_, "s1", client_);
  ASSERT_TRUE(a.ok());
  backend_->end_streams("s1");
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    return capture->contains(Level::Debug, kHubLogTarget,
                             "Subscription ended for topic 's1' on device 'RS1': Disconnected");
  }));
  // A wait of its own, because the log line and the flag are separate signals and seeing one does
  // not prove the other. The record is still there, so reading through the optional is fine.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return hub_->real_subscription(sn_, "s1")->forwarder_finished; }));
  EXPECT_EQ(hub_->real_subscription(sn_, "s1")->ref_count, 1u);
  // The record's sender keeps the channel open: nothing more, no end.
  EXPECT_EQ(a->receiver.try_recv().error().kind, TryKind::Empty);
  EXPECT_FALSE(a->disconnected->load());
}

TEST_F(RealSubscriptions, ForwarderWithoutReceiversDiscardsWithATraceLine) {
  ScopedCapture capture(Level::Trace);
  auto a = hub_->subscribe_real(sn_, "s1", client_);
  ASSERT_TRUE(a.ok());
  { auto dropped = std::move(a->receiver); }
  // The receiver was destroyed at the end of the scope above, so this message finds nobody
  // listening.
  backend_->publish("s1", {1});
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    return capture->contains(Level::Trace, kHubLogTarget,
                             "Subscription 's1': send failed (no receivers): channel closed");
  }));
  // Dropping a receiver is not a release: the count moves only when release is called.
  EXPECT_EQ(hub_->real_subscription(sn_, "s1")->ref_count, 1u);
}

TEST(RealSubscriptionStats, SequenceStatisticsSkipSlashTopics) {
  const std::string sn = "STATS1";  // the statistics are process-wide: a name of its own
  auto hub = Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  hub->register_device(sn, device_class::kDefault, params::SdkParamStore::unbound(sn, 0));
  auto backend = std::make_shared<testing::StreamBackend>();
  auto client =
      testing::stream_client(backend, {testing::entry("s1", kSubscribe), testing::entry("raw", kSubscribe)}, sn);
  // Both counters are looked up and read before anything is sent, and the checks use differences,
  // so earlier counts under these names do not matter.
  const auto stats = stream_stats::stream_stats_for(sn, "s1");
  const auto raw_stats = stream_stats::stream_stats_for(sn, "/raw");
  const auto received = stats->received(), missed = stats->missed(), raw_received = raw_stats->received();
  auto a = hub->subscribe_real(sn, "s1", client);
  auto b = hub->subscribe_real(sn, "/raw", client);
  ASSERT_TRUE(a.ok() && b.ok());
  // The numbers 1, 2, 4 skip 3, so s1 should show three received and one missed. The same bytes go
  // to /raw, whose received count must not move.
  for (std::uint8_t seq : {1, 2, 4}) {
    backend->publish("s1", {seq, 0xAA});
    backend->publish("/raw", {seq, 0xAA});
  }
  // Draining both receivers first proves that the /raw messages did arrive, so its unchanged count
  // is not for lack of traffic.
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(next_of(a->receiver), nullptr);
    ASSERT_NE(next_of(b->receiver), nullptr);
  }
  EXPECT_EQ(stats->received() - received, 3u);
  EXPECT_EQ(stats->missed() - missed, 1u);
  EXPECT_EQ(raw_stats->received() - raw_received, 0u);
}

// A real resource of the same name as a virtual one of the device's class is
// released as what it was subscribed as.
TEST(RealSubscriptionRelease, ARealStreamShadowingAVirtualNameIsReleasedAsReal) {
  auto hub = Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  hub->register_device("G1", device_class::kGlove, params::SdkParamStore::unbound("G1", device_class::kGlove));
  // The premise of the test: the name is already virtual for this device class, so a release that
  // went by name alone could pick the wrong kind.
  ASSERT_TRUE(hub->is_virtual_resource("G1", "tf"));
  auto backend = std::make_shared<testing::StreamBackend>();
  auto client = testing::stream_client(backend, {testing::entry("tf", kSubscribe)}, "G1");
  auto a = hub->subscribe_real("G1", "tf", client);
  auto b = hub->subscribe_real("G1", "tf", client);
  ASSERT_TRUE(a.ok() && b.ok());
  // Passes back the kind stored in the subscription. The two releases take the count from 2 to 1
  // and then remove the record.
  hub->release("G1", "tf", a->kind);
  EXPECT_EQ(hub->real_subscription("G1", "tf")->ref_count, 1u);
  hub->release("G1", "tf", b->kind);
  EXPECT_FALSE(hub->real_subscription("G1", "tf"));
  // A virtual release of the name never takes a real reference.
  auto c = hub->subscribe_real("G1", "tf", client);
  ASSERT_TRUE(c.ok());
  hub->release("G1", "tf", SubscriptionKind::Virtual);
  hub->release("G1", "tf", SubscriptionKind::Global);
  EXPECT_EQ(hub->real_subscription("G1", "tf")->ref_count, 1u);
}

// A subscription whose device is unregistered while its stream is being
// opened is disconnected at once, not left behind.
TEST_F(RealSubscriptions, CreatedWhileTheDeviceGoesIsDisconnected) {
  // The gate waits for two callers and only one comes, so the thread is held while opening its
  // stream until open_gate is called.
  backend_->gate_subscribers(2);
  std::optional<kivo::Result<HubSubscription, SdkError>> r;
  std::thread t([&] { r.emplace(hub_->subscribe_real(sn_, "s1", client_)); });
  // Ensures the thread is already inside the open when the device is unregistered. Unregistering
  // earlier would test a different case.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return backend_->subscribe_calls() == 1; }));
  hub_->unregister_device(sn_);  // finds no record yet
  backend_->open_gate();
  t.join();
  // The subscribe itself still succeeds; the caller learns that the device is gone from the
  // disconnected flag.
  ASSERT_TRUE(r->ok());
  EXPECT_TRUE((*r)->disconnected->load());
  EXPECT_EQ(hub_->real_subscription_count(), 0u);
  // The stream opened in the meantime must be cancelled too, or it would stay open with no record
  // to release it.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return backend_->cancelled() == std::vector<std::uint16_t>{1}; }));
}

}  // namespace
}  // namespace kivo_sdk::hub
