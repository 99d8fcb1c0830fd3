// Global virtual subscriptions over two emulated devices and a table the
// tests give: one merged record with a contribution, a merge forwarder and
// the devices' own subscriptions behind it, one monitor, reuse, a device
// that goes, the last release, the monitor's end, and one device's own
// contribution.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/pass_through.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::hub {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_client::stream::StreamSender;
using TryKind = kivo::rt::broadcast::TryRecvError::Kind;
using Bytes = std::vector<std::uint8_t>;

using kivo_core::access::kSubscribe;
constexpr std::uint8_t kGlobalTestClass = 201;  // a class of the tests' own
constexpr std::uint8_t kOtherClass = 202;       // offers the path, but not as global
// Schema id given to every entry of the test tables. It stands for FrameTransforms, so a typed
// subscription with that record matches and one with ImuData does not.
constexpr std::uint16_t kFrames = 0x8004;

using test_support::pass_through;

// Handler shared by all the test entries: it starts a task between the primary stream and a new
// channel and returns the receiving end. The sender is moved into the task, so the receiver sees
// the end once the task has let it go. Parameters and dependency values are not used.
kivo::Result<StreamReceiver, SdkError> passing(StreamReceiver primary, params::SdkParamStore::Ptr,
                                               resource_table::DependencyValues, kivo::rt::Handle runtime) {
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(64);
  runtime.spawn(pass_through(std::move(primary), std::move(tx)));
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(rx);
}

// Builds one table entry. Entries differ in path, dependencies, access and whether they are
// global; handler and schema stay the same, so a different outcome comes from those four.
resource_table::VirtualResourceSpec spec(std::string path, std::vector<std::string> deps, bool global,
                                         std::uint8_t access = kSubscribe) {
  resource_table::VirtualResourceSpec s;
  s.path = std::move(path);
  s.dependencies = std::move(deps);
  s.handler = passing;
  s.schema_id = kFrames;
  s.access = access;
  s.global = global;
  return s;
}

// What a receiver holds now: the messages' first bytes, and whether it ended.
struct Drained {
  std::vector<std::uint8_t> firsts;
  bool closed = false;
};
// Takes what the receiver holds without waiting. Reading uses the messages up, so a second drain
// does not return them again. Messages must not be empty, since the first byte of each is read.
Drained drain(StreamReceiver& rx) {
  Drained d;
  for (;;) {
    auto r = rx.try_recv();
    if (r.ok()) {
      d.firsts.push_back(r.value()->front());
      continue;
    }
    // A lag means that older messages were lost, not that the stream ended, so reading goes on
    // with what is still held.
    if (r.error().kind == TryKind::Lagged) continue;
    d.closed = r.error().kind == TryKind::Closed;
    return d;
  }
}

// Waits until `rx` has seen a message starting with `first`.
bool sees(StreamReceiver& rx, std::uint8_t first) {
  // Each poll discards the messages that do not match, so after waiting for one byte a test cannot
  // look for an earlier one on the same receiver.
  return kivo_testing::wait_until([&] {
    const auto d = drain(rx);
    return std::find(d.firsts.begin(), d.firsts.end(), first) != d.firsts.end();
  });
}

bool ends(StreamReceiver& rx) {
  return kivo_testing::wait_until([&] { return drain(rx).closed; });
}

// One emulated device: messages are published through the backend, and the client made on that
// backend is what the hub subscribes through.
struct Emulated {
  std::string sn;
  std::shared_ptr<testing::StreamBackend> backend = std::make_shared<testing::StreamBackend>();
  std::shared_ptr<kivo_client::ClientDevice> client;
};

class GlobalSubscriptions : public ::testing::Test {
 protected:
  // The tables are filled before the first device is registered, because the hub's lambda reads
  // them by device class from then on.
  GlobalSubscriptions() {
    // "g" is the normal case and "local" is not global. "needs_more" depends on a resource the
    // devices do not list, and "getonly" has an access value without subscription.
    table_ = {spec("g", {"raw"}, true), spec("local", {"raw"}, false), spec("needs_more", {"absent"}, true),
              spec("getonly", {}, true, 1)};
    other_table_ = {spec("g", {"raw"}, false)};
    a_ = device("GA");
    b_ = device("GB");
  }
  // Registers a device whose one real stream is "raw", listed both as a topic and as a resource.
  // Without with_client the client is still made but the hub does not get it, which is the state
  // of a device that was registered and has no handle yet.
  Emulated device(std::string sn, bool with_client = true, std::uint8_t cls = kGlobalTestClass) {
    Emulated d;
    d.sn = sn;
    d.client = testing::stream_client(d.backend, {kivo_sdk::testing::entry("raw", kSubscribe)}, sn);
    hub_->register_device(sn, cls, params::SdkParamStore::unbound(sn, cls));
    if (with_client) hub_->set_device(sn, d.client);
    hub_->set_real_topics(sn, {"raw"});
    hub_->set_real_resources(sn, {"raw"});
    return d;
  }
  // Publishes one message whose first byte is `first` on a device's stream.
  static void send(const Emulated& d, std::uint8_t first) { d.backend->publish("raw", {first, 0}); }

  // Both tables are declared before hub_ because its lambda reads them through this; members are
  // destroyed in reverse order, so the fixture drops its hub before the tables go.
  std::vector<resource_table::VirtualResourceSpec> table_;
  std::vector<resource_table::VirtualResourceSpec> other_table_;
  std::shared_ptr<Hub> hub_ = Hub::create([this](std::uint8_t cls) {
    if (cls == kGlobalTestClass) return resource_table::VirtualTable(table_);
    if (cls == kOtherClass) return resource_table::VirtualTable(other_table_);
    // A class outside the two test classes offers no virtual resources.
    return resource_table::VirtualTable{};
  });
  Emulated a_;
  Emulated b_;
};

TEST_F(GlobalSubscriptions, TwoDevicesMergeIntoOneRecordAndReuseAddsNoTask) {
  ScopedCapture capture(Level::Debug);
  auto first = hub_->subscribe_virtual_global("g");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->kind, SubscriptionKind::Global);
  EXPECT_EQ(first->stream_id, 0);
  auto state = hub_->global_subscription("g");
  // Asserted rather than expected, because the optional is dereferenced from here on.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->ref_count, 1u);
  // The order in which the hub visits its devices is not fixed, so the names are sorted here and
  // the log check below accepts either order.
  std::sort(state->contributions.begin(), state->contributions.end());
  EXPECT_EQ(state->contributions, (std::vector<std::string>{"GA", "GB"}));
  EXPECT_EQ(state->merge_tasks, 2u);
  EXPECT_EQ(state->running_merges, 2u);
  EXPECT_TRUE(state->monitor_running);
  EXPECT_EQ(state->tasks_spawned, 3u) << "two merges and one monitor";
  // The merged record holds one reference to each device's own subscription. The same check after
  // the second join still gives 1: only the merged record's count grows with its subscribers.
  EXPECT_EQ(hub_->virtual_ref_count("GA", "g"), 1u);
  EXPECT_EQ(hub_->virtual_ref_count("GB", "g"), 1u);
  EXPECT_TRUE(capture->contains(Level::Debug, kHubLogTarget,
                                "Created global virtual subscription for 'g' (merged 2 device(s))"));
  EXPECT_TRUE(
      capture->contains(Level::Debug, kHubLogTarget,
                        "subscribe_virtual_global: found 2 device(s) for global resource 'g': [\"GA\", \"GB\"]") ||
      capture->contains(Level::Debug, kHubLogTarget,
                        "subscribe_virtual_global: found 2 device(s) for global resource 'g': [\"GB\", \"GA\"]"));

  auto second = hub_->subscribe_virtual_global("g");
  ASSERT_TRUE(second.ok());
  state = hub_->global_subscription("g");
  EXPECT_EQ(state->ref_count, 2u);
  EXPECT_EQ(state->tasks_spawned, 3u) << "reuse starts no task";
  EXPECT_TRUE(
      capture->contains(Level::Debug, kHubLogTarget, "Reusing global virtual subscription for 'g' (ref_count=2)"));
  EXPECT_EQ(hub_->virtual_ref_count("GA", "g"), 1u);

  // Both devices reach both receivers.
  send(a_, 0xA1);
  send(b_, 0xB1);
  for (auto* rx : {&first->receiver, &second->receiver}) {
    Drained got;
    // The two devices are merged by separate tasks, so their messages can arrive in different
    // polls and in either order. The bytes are collected across polls and sorted before comparing.
    ASSERT_TRUE(kivo_testing::wait_until([&] {
      const auto d = drain(*rx);
      got.firsts.insert(got.firsts.end(), d.firsts.begin(), d.firsts.end());
      return got.firsts.size() >= 2;
    }));
    std::sort(got.firsts.begin(), got.firsts.end());
    EXPECT_EQ(got.firsts, (Bytes{0xA1, 0xB1}));
  }
}

// Concurrent first subscribers are serialised: one record, one set of tasks.
TEST_F(GlobalSubscriptions, ConcurrentFirstSubscribersShareOneRecord) {
  constexpr int kThreads = 8;
  // One slot per thread, sized before the threads start, so they store their results without a
  // lock and the vector does not move under them. The optional leaves a slot empty until its
  // thread fills it.
  std::vector<std::optional<kivo::Result<HubSubscription, SdkError>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { got[i].emplace(hub_->subscribe_virtual_global("g")); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) ASSERT_TRUE(g->ok()) << g->error().to_string();
  const auto state = hub_->global_subscription("g");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->ref_count, static_cast<std::uint64_t>(kThreads));
  // Eight subscribers give the same three tasks as one: two merges and a monitor.
  EXPECT_EQ(state->tasks_spawned, 3u);
  EXPECT_EQ(hub_->virtual_ref_count("GA", "g"), 1u);
  send(a_, 0xA7);
  // Every subscriber has a receiver of its own, so one message must be seen eight times.
  for (auto& g : got) EXPECT_TRUE(sees((*g)->receiver, 0xA7));
  // A release names the path and kind, not a receiver. Eight calls give back the eight references,
  // and the last one also drops the two device subscriptions, which brings the count to 0.
  for (int i = 0; i < kThreads; ++i) hub_->release(kGlobalDevice, "g", SubscriptionKind::Global);
  EXPECT_EQ(hub_->virtual_subscription_count(), 0u);
}

TEST_F(GlobalSubscriptions, OneDeviceGoneAndTheMergedStreamGoesOn) {
  auto sub = hub_->subscribe_virtual_global("g");
  ASSERT_TRUE(sub.ok());
  ScopedCapture capture(Level::Debug);
  hub_->unregister_device("GA");
  // The forwarder notices the closed source on its own task, so the counts below are read only
  // after it has reported its end.
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    return capture->contains(Level::Debug, kHubLogTarget,
                             "Global merge forwarder for 'g' from device 'GA': source closed");
  }));
  send(b_, 0xB2);
  EXPECT_TRUE(sees(sub->receiver, 0xB2));
  // One lost source does not mark the merged subscription as disconnected, and its channel stays
  // open while GB can still feed it.
  EXPECT_FALSE(sub->disconnected->load());
  EXPECT_FALSE(drain(sub->receiver).closed);
  const auto state = hub_->global_subscription("g");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->contributions.size(), 2u) << "the departed device stays a contribution";
  EXPECT_EQ(state->running_merges, 1u);
  EXPECT_FALSE(state->output_closed);

  // Its release finds no record of the departed device and changes nothing else.
  hub_->release(kGlobalDevice, "g", sub->kind);
  EXPECT_FALSE(hub_->global_subscription("g"));
  // An empty optional means that the record is gone, which differs from a record with a count of
  // 0.
  EXPECT_EQ(hub_->virtual_ref_count("GB", "g"), std::nullopt);
}

// Once every merged device has gone nothing can feed the merged channel
// again: its receivers see the end instead of waiting for ever.
TEST_F(GlobalSubscriptions, TheLastSourceGoneEndsTheMergedStream) {
  auto sub = hub_->subscribe_virtual_global("g");
  ASSERT_TRUE(sub.ok());
  hub_->unregister_device("GA");
  // A message from GB after GA has gone proves that the stream is still alive, so the end seen
  // below comes from the second device leaving.
  send(b_, 0xB3);
  ASSERT_TRUE(sees(sub->receiver, 0xB3));
  hub_->unregister_device("GB");
  EXPECT_TRUE(ends(sub->receiver));
  const auto state = hub_->global_subscription("g");
  ASSERT_TRUE(state);
  // The record outlives its channel: the output is closed, yet the reference taken by the
  // subscriber still has to be released.
  EXPECT_TRUE(state->output_closed);
  EXPECT_EQ(state->ref_count, 1u) << "the record stays until released";
  // A later join holds a reference and sees the end at once.
  auto late = hub_->subscribe_virtual_global("g");
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(hub_->global_subscription("g")->ref_count, 2u);
  // No waiting is needed here, as the channel had already closed before this receiver joined.
  EXPECT_TRUE(drain(late->receiver).closed);
  // Two references were taken, the second after the end, so two releases are needed before the
  // record goes.
  hub_->release(kGlobalDevice, "g", SubscriptionKind::Global);
  hub_->release(kGlobalDevice, "g", SubscriptionKind::Global);
  EXPECT_FALSE(hub_->global_subscription("g"));
}

TEST_F(GlobalSubscriptions, TheLastReleaseClosesReceiversAndGivesBackTheDevices) {
  auto first = hub_->subscribe_virtual_global("g");
  auto second = hub_->subscribe_virtual_global("g");
  ASSERT_TRUE(first.ok() && second.ok());
  // The first of two releases only lowers the count: the record stays and the receivers remain
  // open.
  hub_->release(kGlobalDevice, "g", SubscriptionKind::Global);
  ASSERT_TRUE(hub_->global_subscription("g"));
  EXPECT_FALSE(drain(first->receiver).closed);
  hub_->release(kGlobalDevice, "g", SubscriptionKind::Global);
  EXPECT_FALSE(hub_->global_subscription("g"));
  EXPECT_EQ(hub_->virtual_ref_count("GA", "g"), std::nullopt);
  EXPECT_EQ(hub_->virtual_ref_count("GB", "g"), std::nullopt);
  EXPECT_EQ(hub_->virtual_subscription_count(), 0u);
  // Record and counts are gone as soon as the release returns, but the receivers' end and the real
  // subscriptions are waited for, since tasks wind those down afterwards.
  EXPECT_TRUE(ends(first->receiver));
  EXPECT_TRUE(ends(second->receiver));
  EXPECT_TRUE(kivo_testing::wait_until([&] { return hub_->real_subscription_count() == 0; }));
}

// The record keeps each device's own subscription with a receiver it never
// reads: what the devices sent is released once the merged receiver has it.
TEST_F(GlobalSubscriptions, TheKeptContributionsHoldNoMessages) {
  auto merged = hub_->subscribe_virtual_global("g");
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  // Weak pointers show when the last owner lets a message go without keeping it alive themselves.
  std::vector<std::weak_ptr<const Bytes>> sent;
  for (const auto* d : {&a_, &b_}) {
    // The local owner ends with each pass of the loop, so after publishing, only the streams can
    // hold the message.
    auto message = std::make_shared<const Bytes>(Bytes{d == &a_ ? std::uint8_t{0xA1} : std::uint8_t{0xB1}, 0});
    sent.push_back(message);
    d->backend->publish_shared("raw", message);
  }
  std::size_t received = 0;
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    // drain keeps first bytes and not the messages, so the test itself holds nothing once a
    // message has been read.
    received += drain(merged->receiver).firsts.size();
    return received >= sent.size();
  }));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(kivo_testing::wait_until([&] { return sent[i].expired(); })) << "device " << i << "'s message held";
  }
}

// The monitor checks once a second from its start; with no receiver left
// at a check it ends. A later subscriber starts what stopped again.
TEST_F(GlobalSubscriptions, TheMonitorEndsOneSecondAfterTheLastReceiverGoes) {
  ScopedCapture capture(Level::Debug);
  // Taken before the subscription, so the measured time includes the monitor's whole first
  // interval.
  const auto started = std::chrono::steady_clock::now();
  {
    auto sub = hub_->subscribe_virtual_global("g");
    ASSERT_TRUE(sub.ok());
  }  // its receiver goes; its reference stays
  ASSERT_TRUE(kivo_testing::wait_until([&] { return !hub_->global_subscription("g")->monitor_running; },
                                       std::chrono::seconds(10)));
  // The bound is 50 ms under the one-second interval, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
  EXPECT_TRUE(capture->contains(Level::Debug, kHubLogTarget,
                                "Global virtual subscription 'g': no receivers, stopping monitor"));
  // The next message finds no receiver: each merge forwarder stops.
  send(a_, 0xA4);
  // Each forwarder waits on its own device and meets the missing receiver only when it has
  // something to pass on, so both devices must send.
  send(b_, 0xB4);
  ASSERT_TRUE(kivo_testing::wait_until([&] { return hub_->global_subscription("g")->running_merges == 0; }));
  EXPECT_TRUE(capture->contains(Level::Debug, kHubLogTarget,
                                "Global merge forwarder for 'g' from device 'GA': no receivers, stopping"));

  auto again = hub_->subscribe_virtual_global("g");
  ASSERT_TRUE(again.ok());
  const auto state = hub_->global_subscription("g");
  // The first subscriber dropped its receiver without releasing, so its reference still counts
  // beside the new one.
  EXPECT_EQ(state->ref_count, 2u);
  EXPECT_EQ(state->running_merges, 2u);
  EXPECT_TRUE(state->monitor_running);
  // The counter adds up over the life of the record: three tasks at first, then two new merges and
  // a new monitor make six.
  EXPECT_EQ(state->tasks_spawned, 6u);
  EXPECT_TRUE(capture->contains(Level::Debug, kHubLogTarget,
                                "Reusing global virtual subscription for 'g' (ref_count=2, after lock)"));
  send(a_, 0xA5);
  EXPECT_TRUE(sees(again->receiver, 0xA5));
}

TEST_F(GlobalSubscriptions, WhoContributesAndWhatFails) {
  // GC offers "g" as global but has no client handle, and GD has a handle but its class lists "g"
  // as not global, so neither contributes.
  auto late = device("GC", /*with_client=*/false);
  auto plain = device("GD", true, kOtherClass);
  ScopedCapture capture(Level::Debug);
  auto sub = hub_->subscribe_virtual_global("g");
  ASSERT_TRUE(sub.ok());
  // GA and GB remain; GC is passed over with a warning instead of making the whole subscription
  // fail.
  EXPECT_EQ(hub_->global_subscription("g")->contributions.size(), 2u);
  EXPECT_TRUE(capture->contains(Level::Warn, kHubLogTarget,
                                "subscribe_virtual_global: device 'GC' has global resource 'g' but Device handle not "
                                "set (set_device not called)"));
  EXPECT_EQ(hub_->virtual_ref_count("GD", "g"), std::nullopt) << "its entry is not global";

  // The devices do offer "local", but not as global, and the caller gets the same error as for an
  // unknown path.
  EXPECT_EQ(hub_->subscribe_virtual_global("local").error(), SdkError(SdkError::PathNotFound{"local"}));
  EXPECT_TRUE(capture->contains(Level::Error, kHubLogTarget,
                                "subscribe_virtual_global: no devices found with global resource 'local'"));
  // Every device's own subscription fails: the last error, and no record.
  EXPECT_EQ(hub_->subscribe_virtual_global("needs_more").error(),
            SdkError(SdkError::DependencyNotMet{"needs_more", "absent"}));
  // A failed first subscription must leave no record, or a later subscriber would join one that
  // has no sources.
  EXPECT_FALSE(hub_->global_subscription("needs_more"));
  EXPECT_TRUE(
      capture->contains(Level::Warn, kHubLogTarget,
                        "subscribe_virtual_global: failed to create per-device subscription for 'needs_more' on "
                        "device 'GA', skipping: Dependency not met for virtual resource 'needs_more': missing "
                        "'absent'"));
}

TEST_F(GlobalSubscriptions, OneOfTwoContributorsFails) {
  hub_->set_real_topics("GB", {});  // its "raw" becomes a GET that the device refuses
  ScopedCapture capture(Level::Debug);
  auto sub = hub_->subscribe_virtual_global("g");
  ASSERT_TRUE(sub.ok()) << sub.error().to_string();
  // GB's failure is not passed on to the caller: one working device is enough for the
  // subscription, and only that device is listed.
  EXPECT_EQ(hub_->global_subscription("g")->contributions, std::vector<std::string>{"GA"});
  EXPECT_TRUE(capture->contains(Level::Debug, kHubLogTarget,
                                "Created global virtual subscription for 'g' (merged 2 device(s))"));
  hub_->release(kGlobalDevice, "g", SubscriptionKind::Global);
  // A count of 0 also shows that the failed attempt on GB left no subscription behind.
  EXPECT_EQ(hub_->virtual_subscription_count(), 0u);
}

TEST_F(GlobalSubscriptions, OneDevicesOwnContribution) {
  // A typed subscription to what one device feeds into the merge. It uses the device's own record
  // and creates no global one, as the two checks below show.
  auto mine = hub_->subscribe_device_contribution<kivo_core::schemas::FrameTransforms>("GA", "g", a_.client);
  ASSERT_TRUE(mine.ok()) << mine.error().to_string();
  EXPECT_EQ(hub_->virtual_ref_count("GA", "g"), 1u);
  EXPECT_FALSE(hub_->global_subscription("g"));
  mine->close();
  EXPECT_EQ(hub_->virtual_ref_count("GA", "g"), std::nullopt) << "released under the device's own name";

  using Frames = kivo_core::schemas::FrameTransforms;
  EXPECT_EQ(hub_->subscribe_device_contribution<Frames>("GA", "/g", a_.client).error().to_string(),
            "Invalid path format '/g': topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of "
            "'/sensor/tactile_matrix'.");
  EXPECT_EQ(hub_->subscribe_device_contribution<Frames>("nobody", "g", a_.client).error().to_string(),
            "Internal error: Device 'nobody' not registered");
  // A path the device offers but does not mark as global is reported as not found, although the
  // device itself is registered.
  EXPECT_EQ(hub_->subscribe_device_contribution<Frames>("GA", "local", a_.client).error(),
            SdkError(SdkError::PathNotFound{"local"}));
  // The expected name comes from the entry's schema id and the other from the type asked for, so
  // the refusal shows both sides of the mismatch.
  EXPECT_EQ(hub_->subscribe_device_contribution<kivo_core::schemas::ImuData>("GA", "g", a_.client).error().to_string(),
            fmt::format("Internal error: Type mismatch for device contribution 'g': expected {}, got {}",
                        kivo_core::schema_type_name(kFrames),
                        kivo_core::codec::full_type_name<kivo_core::schemas::ImuData>()));
  // The record type matches here, so what refuses the call is the entry's access value.
  EXPECT_EQ(hub_->subscribe_device_contribution<Frames>("GA", "getonly", a_.client).error().to_string(),
            "Internal error: Global virtual resource 'getonly' is not subscribable");
}

TEST(GlobalTopics, TheFirstRegisteredDeviceOfferingThePathDescribesIt) {
  // Uses the SDK's real device tables instead of the fixture's, so the result depends on what
  // those device classes offer.
  auto hub = Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  EXPECT_FALSE(hub->registered_global_resource("tf"));
  hub->register_device("H2", device_class::kHandGen2, params::SdkParamStore::unbound("H2", device_class::kHandGen2));
  // Registering a device is not enough: the hand's class does not offer "tf" as global, so the
  // path stays unknown until the glove arrives.
  EXPECT_FALSE(hub->registered_global_resource("tf"));
  EXPECT_EQ(hub->subscribe_virtual_global("tf").error(), SdkError(SdkError::PathNotFound{"tf"}));
  hub->register_device("GL", device_class::kGlove, params::SdkParamStore::unbound("GL", device_class::kGlove));
  const auto tf = hub->registered_global_resource("tf");
  // The description is available from registration alone, although the glove has no client handle
  // at this point.
  ASSERT_TRUE(tf);
  EXPECT_EQ(tf->schema_id, kFrames);
  EXPECT_TRUE(tf->global);
  EXPECT_FALSE(hub->registered_global_resource("imu_data/palm"));
  // Registered without a client handle, the glove cannot contribute.
  EXPECT_EQ(hub->subscribe_virtual_global("tf").error(), SdkError(SdkError::PathNotFound{"tf"}));
}

}  // namespace
}  // namespace kivo_sdk::hub
