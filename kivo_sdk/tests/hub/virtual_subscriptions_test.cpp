// Virtual subscriptions over tables and handlers the tests give: sharing,
// dependency resolution with its rollback, cycles, typed checks, release of
// the dependencies, and hand-model invalidation.
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/pass_through.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::hub {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_client::stream::StreamSender;
using Bytes = std::vector<std::uint8_t>;

using kivo_core::access::kGet;
using kivo_core::access::kSubscribe;
constexpr std::uint8_t kVirtualTestClass = 200;  // a class of the tests' own

using test_support::pass_through;

// What the handlers of one test saw.
struct Calls {
  // Guards the three vectors, which passing_handler extends in one locked step, so index i of each
  // describes the same handler call.
  std::mutex m;
  std::vector<std::string> paths;
  std::vector<resource_table::DependencyValues> values;
  std::vector<bool> primary_closed;
  // Takes the lock itself, so a caller that already holds m would deadlock here.
  int count(const std::string& p) {
    std::lock_guard l(m);
    return static_cast<int>(std::count(paths.begin(), paths.end(), p));
  }
};

// Builds a handler that records its call and then forwards the primary input into a channel of its
// own. The record is captured as a shared_ptr, so it stays alive as long as some copy of the
// handler does.
resource_table::VirtualResourceHandler passing_handler(std::shared_ptr<Calls> calls, std::string path) {
  return [calls, path](StreamReceiver primary, params::SdkParamStore::Ptr, resource_table::DependencyValues values,
                       kivo::rt::Handle runtime) -> kivo::Result<StreamReceiver, SdkError> {
    // An open stream with nothing waiting also gives an error here, so the code below looks at the
    // error's kind rather than at ok(). A message already waiting would be taken by this probe and
    // not forwarded; the tests therefore publish after subscribing.
    const auto probe = primary.try_recv();
    {
      std::lock_guard l(calls->m);
      calls->paths.push_back(path);
      calls->values.push_back(values);
      calls->primary_closed.push_back(!probe.ok() &&
                                      probe.error().kind == kivo::rt::broadcast::TryRecvError::Kind::Closed);
    }
    auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(64);
    // The input and the sender both move into the spawned task, so the handler can return at once
    // while the forwarding goes on behind the receiver it hands out.
    runtime.spawn(pass_through(std::move(primary), std::move(tx)));
    return std::move(rx);
  };
}

// Refuses every call. By the time a handler runs its dependencies have been taken, so this drives
// the rollback that follows a failed start.
resource_table::VirtualResourceHandler failing_handler() {
  return [](StreamReceiver, params::SdkParamStore::Ptr, resource_table::DependencyValues,
            kivo::rt::Handle) -> kivo::Result<StreamReceiver, SdkError> {
    return kivo::err(SdkError::AlgorithmError{"handler refused"});
  };
}

// Builds a table row. The defaults give a subscribable topic whose schema matches ImuData in the
// typed checks below. A row without a handler can still serve as a parameter dependency, but
// subscribing to it directly is an error.
resource_table::VirtualResourceSpec entry(std::string path, std::vector<std::string> deps,
                                          resource_table::VirtualResourceHandler handler = {},
                                          std::uint16_t schema = 0x0105, std::uint8_t access = kSubscribe) {
  resource_table::VirtualResourceSpec s;
  s.path = std::move(path);
  s.dependencies = std::move(deps);
  s.handler = std::move(handler);
  s.schema_id = schema;
  s.access = access;
  return s;
}

class VirtualSubscriptions : public ::testing::Test {
 protected:
  VirtualSubscriptions() {
    // Get dependencies are read while a subscription is being created, so their values have to be
    // in the backend before a test subscribes. "side" then reaches the handler as the single byte
    // 1.
    backend_->set_value("side", {1});
    backend_->set_value("spatial", {7, 7});
  }
  // Registers the device with the tests' table; `store` bound to `user` when given.
  void start(std::vector<resource_table::VirtualResourceSpec> table) {
    // The hub's callback reads table_ when it is called, not when the hub is made, so the table
    // must be in place before the device is registered and its topics are looked up.
    table_ = std::move(table);
    hub_->register_device(sn_, kVirtualTestClass, params::SdkParamStore::unbound(sn_, kVirtualTestClass));
    hub_->set_device(sn_, client_);
    // Names the paths that can be streamed. The resource list on the next line also holds the two
    // that can only be read with a get.
    hub_->set_real_topics(sn_, {"raw1", "raw2"});
    hub_->set_real_resources(sn_, {"raw1", "raw2", "side", "spatial"});
  }
  // Gives 0 when the hub has no record for the topic, so a stream that was given back and one that
  // was never opened look the same.
  std::uint64_t real_count(const std::string& topic) {
    const auto s = hub_->real_subscription(sn_, topic);
    return s ? s->ref_count : 0;
  }

  testing::TempHome home_;
  std::string sn_ = "VIRT1";
  std::vector<resource_table::VirtualResourceSpec> table_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  // The callback reads table_ through this. table_ is declared earlier, so it is built before the
  // hub and destroyed after the fixture lets go of it.
  std::shared_ptr<Hub> hub_ = Hub::create([this](std::uint8_t cls) {
    return cls == kVirtualTestClass ? resource_table::VirtualTable(table_) : resource_table::VirtualTable{};
  });
  std::shared_ptr<testing::StreamBackend> backend_ = std::make_shared<testing::StreamBackend>();
  // Uses backend_ and sn_ in its initializer, so it has to stay declared after both of them.
  std::shared_ptr<kivo_client::ClientDevice> client_ = testing::stream_client(
      backend_,
      {kivo_sdk::testing::entry("raw1", kSubscribe), kivo_sdk::testing::entry("raw2", kSubscribe),
       kivo_sdk::testing::entry("side", kGet), kivo_sdk::testing::entry("spatial", kGet)},
      sn_);
};

// Follows one record through its whole life: the reference count goes 1, 2, 1 and then to no
// record, while the handler runs once and raw1 is held by a single reference throughout.
TEST_F(VirtualSubscriptions, TwoSubscribersShareOneHandler) {
  start({entry("v", {"raw1", "side"}, passing_handler(calls_, "v"))});
  // Capturing starts before the first subscribe, because the "Created" line is logged during that
  // call.
  ScopedCapture capture(Level::Debug);
  auto a = hub_->subscribe_virtual_untyped(sn_, "v", client_);
  auto b = hub_->subscribe_virtual_untyped(sn_, "v", client_);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->kind, SubscriptionKind::Virtual);
  EXPECT_EQ(a->stream_id, 0);
  EXPECT_EQ(calls_->count("v"), 1);
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "v"), 2u);
  EXPECT_EQ(real_count("raw1"), 1u);
  EXPECT_EQ(calls_->values[0].at("side"), Bytes{1});
  EXPECT_TRUE(capture->contains(Level::Debug, kHubLogTarget,
                                "Created virtual subscription for 'v' on device 'VIRT1' (recursive)"));
  EXPECT_TRUE(capture->contains(Level::Debug, kHubLogTarget,
                                "Reusing virtual subscription for 'v' on device 'VIRT1' (ref_count=2, recursive)"));
  // The device stream reaches both subscribers through the handler.
  const auto message = std::make_shared<const Bytes>(Bytes{4, 2});
  backend_->publish_shared("raw1", message);
  for (auto* sub : {&*a, &*b}) {
    SharedBytes got;
    // Delivery passes through spawned tasks, so the message may not have arrived yet; polling also
    // steps over the errors that an empty receiver gives.
    ASSERT_TRUE(kivo_testing::wait_until([&] {
      auto r = sub->receiver.try_recv();
      if (r.ok()) got = std::move(r).value();
      return got != nullptr;
    }));
    // Comparing pointers rather than contents shows that the payload is passed along the whole
    // path without being copied.
    EXPECT_EQ(got.get(), message.get());
  }
  // Releases: the second leaves the record, the last removes it and gives
  // back the device stream.
  hub_->release(sn_, "v", SubscriptionKind::Virtual);
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "v"), 1u);
  hub_->release(sn_, "v", SubscriptionKind::Virtual);
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "v"), std::nullopt);
  EXPECT_EQ(real_count("raw1"), 0u);
  // Drops the earlier lines, so the text checked below can only come from the surplus release that
  // follows.
  capture.sink().clear();
  hub_->release(sn_, "v", SubscriptionKind::Virtual);
  EXPECT_TRUE(
      capture->contains(Level::Debug, kHubLogTarget,
                        "release_virtual: no active subscription for 'v' on device 'VIRT1' (nor under __global__)"));
}

TEST_F(VirtualSubscriptions, ValueOnlyDependenciesAndKeptStreams) {
  // "param" has no handler and no value in the store, and "side" is a get, so "values" has no
  // stream among its dependencies. "two" is the opposite case, with two streams and no values.
  start({entry("param", {}, {}, 0x000C, kGet | 2),
         entry("values", {"param", "side"}, passing_handler(calls_, "values")),
         entry("two", {"raw1", "raw2"}, passing_handler(calls_, "two"))});
  auto store = hub_->sdk_param_store(sn_);
  auto values = hub_->subscribe_virtual_untyped(sn_, "values", client_);
  ASSERT_TRUE(values.ok()) << values.error().to_string();
  ASSERT_EQ(calls_->values.size(), 1u);
  EXPECT_EQ(calls_->values[0].at("param"), Bytes{}) << "a parameter without a value";
  // Index 0 is the "values" call. With no stream dependency the hub still has to pass a receiver,
  // and it passes one that is already closed, not one that would wait for ever.
  EXPECT_TRUE(calls_->primary_closed[0]) << "no stream: the primary input is closed";

  auto two = hub_->subscribe_virtual_untyped(sn_, "two", client_);
  ASSERT_TRUE(two.ok());
  // Both inputs count as subscribed, although the handler is given a single primary receiver.
  EXPECT_EQ(real_count("raw1"), 1u);
  EXPECT_EQ(real_count("raw2"), 1u);
  hub_->release(sn_, "two", SubscriptionKind::Virtual);
  EXPECT_EQ(real_count("raw1"), 0u);
  EXPECT_EQ(real_count("raw2"), 0u);
}

// The second stream input of a computed topic is never read: it keeps the
// device stream subscribed, and holds none of its messages (a host that runs
// for hours would otherwise keep the channel's last 1024 of every such input).
TEST_F(VirtualSubscriptions, AnUnreadInputHoldsNoneOfItsMessages) {
  start({entry("two", {"raw1", "raw2"}, passing_handler(calls_, "two"))});
  auto two = hub_->subscribe_virtual_untyped(sn_, "two", client_);
  ASSERT_TRUE(two.ok()) << two.error().to_string();
  // This second reference makes the count 2 and gives the test a receiver of its own, through
  // which it can tell when a message has gone through the stream.
  auto direct = hub_->subscribe_real(sn_, "raw2", client_);
  ASSERT_TRUE(direct.ok()) << direct.error().to_string();
  EXPECT_EQ(real_count("raw2"), 2u);

  // Weak pointers let the test see whether a message is still alive without keeping it alive
  // itself.
  std::vector<std::weak_ptr<const Bytes>> sent;
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto message = std::make_shared<const Bytes>(Bytes{i});
    sent.push_back(message);
    backend_->publish_shared("raw2", message);
    // Both got and message end with the iteration, so after the loop the test holds no strong
    // reference and a live message must be held by something else.
    SharedBytes got;
    ASSERT_TRUE(kivo_testing::wait_until([&] {
      auto r = direct->receiver.try_recv();
      if (r.ok()) got = std::move(r).value();
      return got != nullptr;
    }));
    EXPECT_EQ(got.get(), message.get()) << "a reader of the same stream still gets every message";
  }
  // Has to run while both subscriptions are still open. After the releases the channel itself
  // could be gone, and the messages would have expired whether or not the unread input had held
  // them.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(sent[i].expired()) << "message " << i << " still held";

  hub_->release(sn_, "raw2", SubscriptionKind::Real);
  EXPECT_EQ(real_count("raw2"), 1u) << "the computed topic still keeps the stream";
  hub_->release(sn_, "two", SubscriptionKind::Virtual);
  EXPECT_EQ(real_count("raw2"), 0u);
}

// A computed input of a computed topic is the outer record's to give back:
// when the outer's last subscriber leaves, the inner record and the device
// stream under it go too.
TEST_F(VirtualSubscriptions, TheLastReleaseGivesBackNestedComputedInputs) {
  // The chain is outer on inner on raw1, with raw2 used by outer directly. Nobody in the test
  // subscribes to inner, so the single reference it shows below belongs to outer's record.
  start({entry("inner", {"raw1"}, passing_handler(calls_, "inner")),
         entry("outer", {"inner", "raw2"}, passing_handler(calls_, "outer"))});
  auto outer = hub_->subscribe_virtual_untyped(sn_, "outer", client_);
  ASSERT_TRUE(outer.ok()) << outer.error().to_string();
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "inner"), 1u);
  EXPECT_EQ(real_count("raw1"), 1u);
  EXPECT_EQ(real_count("raw2"), 1u);
  // One release has to undo both levels: inner's count drops from 1 to no record, which in turn
  // gives back raw1.
  hub_->release(sn_, "outer", SubscriptionKind::Virtual);
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "inner"), std::nullopt);
  EXPECT_EQ(hub_->virtual_subscription_count(), 0u);
  EXPECT_EQ(real_count("raw1"), 0u);
  EXPECT_EQ(real_count("raw2"), 0u);
}

TEST_F(VirtualSubscriptions, AFailingCreationGivesBackWhatItTook) {
  // Dependencies are taken in the order listed. With "missing_value" last, both streams are
  // already held when the get fails, so there is something to roll back.
  start({entry("late_get", {"raw1", "raw2", "missing_value"}, passing_handler(calls_, "late_get")),
         entry("refused", {"raw1"}, failing_handler())});
  // Replaces the list set by start(). Naming "missing_value" as a real resource makes the hub ask
  // the device for it, and the backend has no such value. Without this line the dependency would
  // be unknown to the hub and fail in another way, as "nowhere" does in CyclesAndTypedChecks.
  hub_->set_real_resources(sn_, {"raw1", "raw2", "missing_value"});
  // Gives raw1 a reference that the failing creation does not own. Its count goes 1, 2 and back to
  // 1, while raw2's goes 0, 1 and back to 0; a rollback that closed streams outright would break
  // this subscriber.
  auto held = hub_->subscribe_real(sn_, "raw1", client_);
  ASSERT_TRUE(held.ok());
  const auto bad = hub_->subscribe_virtual_untyped(sn_, "late_get", client_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(),
            SdkError::from_client_error(kivo_client::ClientError::PathNotFound{"missing_value"}).to_string());
  EXPECT_EQ(real_count("raw1"), 1u) << "back to what it was";
  EXPECT_EQ(real_count("raw2"), 0u);
  // The stream this creation opened is cancelled (raw1's was joined, not opened).
  EXPECT_TRUE(kivo_testing::wait_until([&] { return backend_->cancelled().size() == 1; }));
  // The handler is not reached, because resolving the dependencies failed first.
  EXPECT_EQ(calls_->count("late_get"), 0);

  // Here the dependency resolves and the handler itself refuses, so the rollback starts one step
  // later than in the case above.
  const auto refused = hub_->subscribe_virtual_untyped(sn_, "refused", client_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Algorithm error: handler refused");
  EXPECT_EQ(real_count("raw1"), 1u);
  EXPECT_EQ(hub_->virtual_subscription_count(), 0u);
}

// A start that fails gives back its dependencies first taken first.
TEST_F(VirtualSubscriptions, AFailedStartReleasesItsDependenciesInTheOrderTaken) {
  // The two rows list the same streams in opposite orders. A release in some fixed order, such as
  // by name, could satisfy one row but not both.
  start(
      {entry("refused", {"raw1", "raw2"}, failing_handler()), entry("reversed", {"raw2", "raw1"}, failing_handler())});
  for (const auto& [path, first, second] : {std::tuple{"refused", "raw1", "raw2"}, {"reversed", "raw2", "raw1"}}) {
    SCOPED_TRACE(path);
    // Made anew for each row, so the lines collected below belong to this row's failed start.
    ScopedCapture capture(Level::Debug);
    ASSERT_FALSE(hub_->subscribe_virtual_untyped(sn_, path, client_).ok());
    std::vector<std::string> cleaned;
    // Reads the order of release from the log, since the reference counts show only the final
    // state and not which stream went first.
    for (const auto& line : capture->lines()) {
      if (line.target == kHubLogTarget && line.message.starts_with("Cleaning up subscription for topic")) {
        cleaned.push_back(line.message);
      }
    }
    EXPECT_EQ(cleaned, (std::vector<std::string>{
                           fmt::format("Cleaning up subscription for topic '{}' on device 'VIRT1'", first),
                           fmt::format("Cleaning up subscription for topic '{}' on device 'VIRT1'", second)}));
    EXPECT_EQ(real_count("raw1"), 0u);
    EXPECT_EQ(real_count("raw2"), 0u);
  }
  EXPECT_EQ(hub_->virtual_subscription_count(), 0u);
}

TEST_F(VirtualSubscriptions, CyclesAndTypedChecks) {
  // A and B depend on each other, "getonly" lacks both the subscribe access and a handler, and
  // "inner" needs a path found neither in the table nor among the real resources.
  start({entry("A", {"B"}, passing_handler(calls_, "A")), entry("B", {"A"}, passing_handler(calls_, "B")),
         entry("getonly", {}, {}, 0x0105, kGet), entry("outer", {"inner"}, passing_handler(calls_, "outer")),
         entry("inner", {"nowhere"}, passing_handler(calls_, "inner"))});
  // The same cycle is reported at different points: the untyped call names the requested topic
  // 'A', while the typed call below names 'B', its dependency.
  EXPECT_EQ(hub_->subscribe_virtual_untyped(sn_, "A", client_).error().to_string(),
            "Internal error: Circular dependency detected: 'A' depends on itself");
  EXPECT_EQ(hub_->subscribe_virtual<kivo_core::schemas::ImuData>(sn_, "A", client_).error().to_string(),
            "Internal error: Circular dependency detected: 'B' depends on itself");
  // A is also part of the cycle, yet the error is the type mismatch, so the type is checked before
  // any dependency is resolved.
  const auto mismatch = hub_->subscribe_virtual<kivo_core::schemas::u8>(sn_, "A", client_);
  EXPECT_EQ(mismatch.error().to_string(), fmt::format("Internal error: Type mismatch for 'A': expected {}, got u8",
                                                      kivo_core::schema_type_name(0x0105)));
  // The typed call checks the access and stops there. The untyped call on the same row goes
  // further and fails for want of a handler.
  EXPECT_EQ(hub_->subscribe_virtual<kivo_core::schemas::ImuData>(sn_, "getonly", client_).error().to_string(),
            "Internal error: Virtual resource 'getonly' is not subscribable");
  EXPECT_EQ(hub_->subscribe_virtual_untyped(sn_, "getonly", client_).error().to_string(),
            "Internal error: No handler for virtual resource 'getonly'");
  // The error names the link that broke, inner needing nowhere, and not the topic that was asked
  // for. An unknown topic asked for directly gives PathNotFound instead, as the next check shows.
  EXPECT_EQ(hub_->subscribe_virtual_untyped(sn_, "outer", client_).error(),
            SdkError(SdkError::DependencyNotMet{"inner", "nowhere"}));
  EXPECT_EQ(hub_->subscribe_virtual_untyped(sn_, "none", client_).error(), SdkError(SdkError::PathNotFound{"none"}));
  EXPECT_EQ(hub_->virtual_subscription_count(), 0u);
  EXPECT_TRUE(calls_->paths.empty());
}

// A handler that stopped is started again in place when someone joins.
TEST_F(VirtualSubscriptions, JoiningAnEndedRecordRestartsItsHandler) {
  // Shared through a pointer, so copies of the handler agree on which call was the first.
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto pass = passing_handler(calls_, "v");
  resource_table::VirtualResourceHandler handler =
      [first, pass](StreamReceiver primary, params::SdkParamStore::Ptr store, resource_table::DependencyValues values,
                    kivo::rt::Handle runtime) -> kivo::Result<StreamReceiver, SdkError> {
    // exchange returns the old value, so this branch is taken on the first call only. That call
    // bypasses pass and is not recorded in calls_.
    if (first->exchange(false)) {
      // The sender is destroyed when this scope returns, which leaves the hub with a receiver that
      // is already closed.
      auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(4);  // ends at once
      return std::move(rx);
    }
    return pass(std::move(primary), std::move(store), std::move(values), std::move(runtime));
  };
  start({entry("v", {"raw1"}, handler)});
  ScopedCapture capture(Level::Debug);
  auto a = hub_->subscribe_virtual_untyped(sn_, "v", client_);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(kivo_testing::wait_until(
      [&] { return capture->contains(Level::Debug, kHubLogTarget, "Virtual subscription 'v': handler closed"); }));
  // The forwarder logs before it returns: the join below must find it stopped.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return hub_->virtual_forwarder_finished(sn_, "v"); }));
  auto b = hub_->subscribe_virtual_untyped(sn_, "v", client_);
  ASSERT_TRUE(b.ok());
  // The handler has run twice by now, but the first run did not go through pass, so one call is
  // recorded.
  EXPECT_EQ(calls_->count("v"), 1) << "the second call of the handler";
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "v"), 2u);
  EXPECT_EQ(real_count("raw1"), 1u) << "the old dependency reference was given back";
  EXPECT_TRUE(capture->contains(
      Level::Debug, kHubLogTarget,
      "Reusing virtual subscription for 'v' on device 'VIRT1' (ref_count=2, double-check recursive)"));
  backend_->publish("raw1", {9});
  // a subscribed before the restart and was not renewed, so getting the message shows that the
  // restarted handler feeds the same output that a already reads.
  for (auto* sub : {&*a, &*b}) {
    EXPECT_TRUE(kivo_testing::wait_until([&] { return sub->receiver.try_recv().ok(); }));
  }
}

// A handler that stopped and cannot be started again (its restart fails)
// ends its subscribers' stream instead of leaving them waiting for ever.
TEST_F(VirtualSubscriptions, AnEndedHandlerThatCannotRestartEndsTheStream) {
  // Counts the handler's calls across its copies and selects the behaviour: call 0 ends at once,
  // call 1 refuses to start, and later calls forward normally.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto pass = passing_handler(calls_, "v");
  resource_table::VirtualResourceHandler handler =
      [calls, pass](StreamReceiver primary, params::SdkParamStore::Ptr store, resource_table::DependencyValues values,
                    kivo::rt::Handle runtime) -> kivo::Result<StreamReceiver, SdkError> {
    switch (calls->fetch_add(1)) {
      case 0: {
        auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(4);  // ends at once
        return std::move(rx);
      }
      case 1: return kivo::err(SdkError::AlgorithmError{"cannot start again"});
      default: return pass(std::move(primary), std::move(store), std::move(values), std::move(runtime));
    }
  };
  start({entry("v", {"raw1"}, handler)});
  ScopedCapture capture(Level::Debug);
  auto a = hub_->subscribe_virtual_untyped(sn_, "v", client_);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(kivo_testing::wait_until(
      [&] { return capture->contains(Level::Debug, kHubLogTarget, "Virtual subscription 'v': handler closed"); }));
  // The forwarder logs before it returns: the join below must find it stopped.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return hub_->virtual_forwarder_finished(sn_, "v"); }));
  // This join finds the handler ended and tries to start it again, which is call 1 and fails; the
  // handler's own error is passed on to the caller.
  const auto refused = hub_->subscribe_virtual_untyped(sn_, "v", client_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Algorithm error: cannot start again");
  // The remaining reference is a's. The record outlives the failed restart, so a later join can
  // try again.
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "v"), 1u) << "the refused join holds nothing";
  EXPECT_EQ(real_count("raw1"), 1u) << "the failed restart gave back what it took";
  // A receiver that is merely empty fails ok() as well, so the wait has to look for the Closed
  // kind to tell an ended stream from a quiet one.
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    auto r = a->receiver.try_recv();
    return !r.ok() && r.error().kind == kivo::rt::broadcast::TryRecvError::Kind::Closed;
  })) << "the waiting subscriber sees the end";
  EXPECT_TRUE(capture->contains(
      Level::Debug, kHubLogTarget,
      "Virtual subscription 'v' on device 'VIRT1': handler ended and cannot be started again; closing its output"));

  // A later join that can start the handler again gets data.
  auto b = hub_->subscribe_virtual_untyped(sn_, "v", client_);
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  // a still counts although its stream has ended: a reference lasts until it is released, not
  // until the stream closes. That is why two releases follow.
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "v"), 2u);
  backend_->publish("raw1", {5});
  EXPECT_TRUE(kivo_testing::wait_until([&] { return b->receiver.try_recv().ok(); }));
  hub_->release(sn_, "v", SubscriptionKind::Virtual);
  hub_->release(sn_, "v", SubscriptionKind::Virtual);
  EXPECT_EQ(hub_->virtual_subscription_count(), 0u);
  EXPECT_EQ(real_count("raw1"), 0u);
}

// A parameter dependency with a value reaches the handler as TOML text.
TEST_F(VirtualSubscriptions, AParameterDependencyArrivesAsTomlText) {
  start({entry("gain", {}, {}, 0x000A, kGet | 2), entry("name", {}, {}, 0x000C, kGet | 2),
         entry("uses", {"gain", "name"}, passing_handler(calls_, "uses"))});
  auto store = hub_->sdk_param_store(sn_);
  // Both values are set before the subscribe, because the handler receives them as they were when
  // the subscription was created.
  ASSERT_TRUE(store->set("gain", toml::value<double>(2.5)).ok());
  ASSERT_TRUE(store->set("name", toml::value<std::string>("left")).ok());
  auto sub = hub_->subscribe_virtual_untyped(sn_, "uses", client_);
  ASSERT_TRUE(sub.ok()) << sub.error().to_string();
  ASSERT_EQ(calls_->values.size(), 1u);
  const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  EXPECT_EQ(text(calls_->values[0].at("gain")), "2.5");
  // The string keeps its TOML quotes: left arrives as 'left', six characters, so a handler has to
  // parse the value and cannot use the bytes as they are.
  EXPECT_EQ(text(calls_->values[0].at("name")), "'left'");
}

// The example device's one virtual topic, through the built-in table.
TEST(ExampleDeviceTopic, ReportsTheSizeOfEachInputMessage) {
  // Uses the SDK's own table and rate entry points in place of the fixture's, so this test depends
  // on what the built-in table says about "example".
  auto hub = Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  const std::string sn = "EX1";
  auto backend = std::make_shared<testing::StreamBackend>();
  auto client = testing::stream_client(backend, {kivo_sdk::testing::entry("test_sub", kSubscribe)}, sn);
  hub->register_device(sn, device_class::kExample, params::SdkParamStore::unbound(sn, device_class::kExample));
  hub->set_device(sn, client);
  hub->set_real_topics(sn, {"test_sub"});
  hub->set_real_resources(sn, {"test_sub"});
  auto sub = hub->subscribe_virtual<kivo_core::schemas::ExampleOutput>(sn, "example", client);
  ASSERT_TRUE(sub.ok()) << sub.error().to_string();
  // Parentheses make this 1500 bytes of value 7; braces would make a message of two elements.
  backend->publish("test_sub", Bytes(1500, 7));
  SharedBytes got;
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    auto r = sub->receiver.try_recv();
    if (r.ok()) got = std::move(r).value();
    return got != nullptr;
  }));
  // Braces make this one byte of value 28, the length of the text that follows: "EXAMPLE: received
  // 1500 bytes" has 28 characters. The expected message is that length byte and then the text
  // without a terminator.
  Bytes expected{28};
  const std::string text = "EXAMPLE: received 1500 bytes";
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(*got, expected);
  hub->release(sn, "example", sub->kind);
  EXPECT_EQ(hub->virtual_subscription_count(), 0u);
}

TEST_F(VirtualSubscriptions, HandModelChangesReachTheUsersStores) {
  // No virtual topics are needed here. VIRT1 is registered with an unbound store and plays no part
  // in the checks.
  start({});
  auto left = params::SdkParamStore::empty("GL", device_class::kGlove, "alice");
  auto right = params::SdkParamStore::empty("GR", device_class::kGlove, "alice");
  auto other = params::SdkParamStore::empty("GB", device_class::kGlove, "bob");
  hub_->register_device("GL", device_class::kGlove, left);
  hub_->register_device("GR", device_class::kGlove, right);
  hub_->register_device("GB", device_class::kGlove, other);
  // Baselines taken after registration, so the checks measure the effect of the one call below and
  // not of anything done while registering.
  const auto gl = left->generation(), gr = right->generation(), gb = other->generation();
  ScopedCapture capture(Level::Debug);
  // The change is addressed by user, not by device: both of alice's stores advance by exactly one
  // generation and bob's stays where it was.
  hub_->mark_user_hand_urdf_updated("alice", 1);
  EXPECT_EQ(left->generation(), gl + 1);
  EXPECT_EQ(right->generation(), gr + 1);
  EXPECT_EQ(other->generation(), gb);
  EXPECT_TRUE(
      capture->contains(Level::Debug, kHubLogTarget,
                        "mark_user_hand_urdf_updated: invalidated hand URDF cache (user='alice', sn='GL', slot=1)"));
}

}  // namespace
}  // namespace kivo_sdk::hub
