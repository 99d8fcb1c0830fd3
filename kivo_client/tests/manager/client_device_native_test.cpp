// ClientDevice over the native link, against the device emulator.
#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "kivo_client/backend/native/protocol_ops.hpp"
#include "kivo_client/manager/typed_subscribe.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_testing/result.hpp"

namespace kivo_client::testing {
namespace {

namespace proto = kivo_core::proto;
namespace rt = kivo::rt;
using kivo_devsim::FaultKind;
using kivo_devsim::is_rx;
using Bytes = std::vector<std::uint8_t>;

// Connects a ClientDevice to an emulated device for each test. Tests act through device() and then
// check on the emulator's side, through sim(), which frames really arrived. That is how they tell
// an answer given locally from one that crossed the link.
class ClientDeviceNative : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = connect_emulated();
    // A fatal failure in SetUp keeps the test body from running, so tests may use device() and
    // sim() without checking them.
    ASSERT_TRUE(dev_);
    // Connecting already exchanges frames. Clearing the record makes the counts below start at
    // zero for the test's own requests.
    dev_.sim->clear_record();
  }
  ClientDevice& device() { return *dev_.device; }
  kivo_devsim::Device& sim() { return *dev_.sim; }
  // Counts frames of one message type as seen by the emulated device, so retries and shared
  // requests show at their true number.
  std::size_t received(std::uint8_t type) { return sim().count(is_rx(type)); }

  EmulatedDevice dev_;
};

// Both nodes have a resource called "test_param". Writing 7 to the one under "left" must leave the
// root's value at 42, which proves that the node is part of the address.
TEST_F(ClientDeviceNative, GetSetAndExecuteByPath) {
  EXPECT_EQ(device().get("test_param").value(), Bytes{42});
  ASSERT_TRUE(device().set("left/test_param", Bytes{7}).ok());
  EXPECT_EQ(device().get("left/test_param").value(), Bytes{7});
  EXPECT_EQ(device().get("test_param").value(), Bytes{42});
  // The node id travels in the header.
  const auto gets = sim().frames(is_rx(proto::msg::kGet));
  ASSERT_EQ(gets.size(), 3u);
  // The second read was the one for "left/test_param", so its header names node 7; the first went
  // to the root, node 0.
  EXPECT_EQ(gets[1].header->node_id, 7);
  EXPECT_EQ(gets[0].header->node_id, 0);

  // Running an executable resource is an ordinary set; its payload arrives as the argument of the
  // run.
  ASSERT_TRUE(device().set("test_exec", Bytes{1}).ok());
  const auto runs = sim().executions();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].path, "test_exec");
  EXPECT_EQ(runs[0].value, Bytes{1});
}

TEST_F(ClientDeviceNative, PathLookupRemovesOneLeadingSlash) {
  EXPECT_EQ(device().get("/test_param").value(), Bytes{42});
  ASSERT_TRUE(device().lookup_resource("/left/test_param").has_value());
  EXPECT_EQ(device().lookup_resource("/left/test_param")->node_id, 7);

  // Three ways to miss: "//test_param" still has one slash after the lookup removes the other,
  // "nope" does not exist, and "left" is the prefix of a node and not a resource.
  for (const char* path : {"//test_param", "nope", "left"}) {
    auto r = device().get(path);
    ASSERT_FALSE(r.ok()) << path;
    // The error repeats the path as the caller wrote it, with both slashes where there were two.
    EXPECT_EQ(r.error(), ClientError(ClientError::PathNotFound{path}));
  }
  EXPECT_EQ(kivo_testing::error_of(device().set("//test_param", Bytes{1})),
            ClientError(ClientError::PathNotFound{"//test_param"}));
  // The one request is the successful read at the top. The refused paths were settled by the
  // lookup and sent nothing.
  EXPECT_EQ(received(proto::msg::kGet) + received(proto::msg::kSet), 1u);
}

// Errors from the device's side. A known status becomes its name and number, a status above 21 is
// reported as an internal error (40 becomes 0x0001), and an answer cut to 4 bytes is too short for
// its prefix and fails to decode.
TEST_F(ClientDeviceNative, DeviceRefusalsAndBadAnswers) {
  struct Case {
    const char* name;
    std::optional<kivo_devsim::FaultRule> fault;
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"access denied", std::nullopt, "write_only", "Protocol error: Device returned error: Access denied (0x0004)"},
      {"status above 21", kivo_devsim::FaultRule{FaultKind::Status, proto::msg::kGetResp, 1, 40}, "test_param",
       "Protocol error: Device returned error: Internal error (0x0001)"},
      {"short GET prefix", kivo_devsim::FaultRule{FaultKind::Truncate, proto::msg::kGetResp, 1, 4}, "test_param",
       "Protocol error: Payload deserialize error"},
  };
  for (const auto& c : cases) {
    // Added right before the request, so that it hits this case's answer. "access denied" needs no
    // fault because the device itself refuses to read that resource.
    if (c.fault) sim().add_fault(*c.fault);
    auto r = device().get(c.path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.want) << c.name;
  }
  sim().add_fault({FaultKind::Status, proto::msg::kSetResp, 1, 12});
  // Status 12 shows up as 0x000C, and writes translate statuses just as reads do.
  EXPECT_EQ(kivo_testing::error_of(device().set("test_param", Bytes{1})).to_string(),
            "Protocol error: Device returned error: Device busy (0x000C)");
}

// A second subscription to a path joins the running device stream: same stream id and no further
// request. One cancel is sent for the two of them.
TEST_F(ClientDeviceNative, RawSubscriptionSharesTheStreamAndCancelsOnLastDrop) {
  auto first = device().subscribe_raw("test_sub");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->path(), "test_sub");
  // Waits for a real message, so the stream is known to run before the second subscription joins
  // it.
  auto msg = first->receiver().blocking_recv();
  ASSERT_TRUE(msg.ok());
  EXPECT_FALSE((*msg)->empty());

  auto second = device().subscribe_raw("/test_sub");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->stream_id(), first->stream_id());
  // Each subscription keeps its own spelling of the path, although both share a stream.
  EXPECT_EQ(second->path(), "/test_sub");
  EXPECT_EQ(received(proto::msg::kSub), 1u);

  { auto gone = std::move(first).value(); }
  { auto gone = std::move(second).value(); }
  // The cancel reaches the device some time after the drop, so the test polls for it instead of
  // reading the count once.
  EXPECT_TRUE(wait_until([&] { return received(proto::msg::kCancel) == 1; }));
  EXPECT_TRUE(wait_until([&] { return sim().streams().empty(); }));
}

TEST_F(ClientDeviceNative, PublishOpensAStreamButRawPublishingIsRefused) {
  const auto entry = device().lookup_resource("test_pub");
  ASSERT_TRUE(entry.has_value());
  // What read() returns is a temporary that ends with this statement. The client is kept, and read
  // access to the connection is not held during the publish.
  const auto client = device().backend().native()->read()->client();
  // Goes below ClientDevice to the protocol layer, since publish_raw() refuses this back-end. The
  // resource and node ids therefore have to be looked up by hand.
  auto id = device::protocol_client::publish(client, entry->resource_id, entry->node_id, "test_pub");
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  const auto streams = sim().streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].publish);
  // The id given to the caller is the device's own stream id.
  EXPECT_EQ(streams[0].stream_id, *id);

  EXPECT_EQ(kivo_testing::error_of(device().publish_raw("test_pub")),
            ClientError(ClientError::Protocol{"publish_raw only supported on Zenoh backend"}));
  // The path is checked before the kind of back-end: an unknown path gives PathNotFound and not
  // the refusal above.
  EXPECT_EQ(kivo_testing::error_of(device().publish_raw("nope")), ClientError(ClientError::PathNotFound{"nope"}));
}

TEST_F(ClientDeviceNative, StreamRateStatuses) {
  struct Case {
    const char* name;
    const char* path;
    std::uint16_t hz;
    std::optional<kivo_devsim::FaultRule> fault;
    kivo::Result<std::uint16_t, ClientError> want;
  };
  // On this request the device's statuses get meanings of their own: 3 becomes Unsupported and 9
  // StreamNotFound, while others, such as 10, go through the general translation. A rate of 0 asks
  // for the native rate, and the answer names it, 200.
  const Case cases[] = {
      {"applied", "test_sub", 50, std::nullopt, std::uint16_t{50}},
      {"native rate", "test_sub", 0, std::nullopt, std::uint16_t{200}},
      {"status 3", "fixed_sub", 10, std::nullopt,
       kivo::err(ClientError(ClientError::Unsupported{"the device cannot change the rate of this stream"}))},
      {"status 9", "test_param", 10, std::nullopt, kivo::err(ClientError(ClientError::StreamNotFound{}))},
      {"other status", "test_sub", 10, kivo_devsim::FaultRule{FaultKind::Status, proto::msg::kSetResp, 1, 10},
       kivo::err(ClientError::from_status(10))},
  };
  // The device changes the rate of a running stream only.
  EXPECT_EQ(device().set_stream_rate("test_sub", 50), kivo::err(ClientError(ClientError::StreamNotFound{})));
  // Has to stay open through the loop, or the "applied" and "native rate" cases would find no
  // running stream.
  auto stream = device().subscribe_raw("test_sub");
  ASSERT_TRUE(stream.ok());
  for (const auto& c : cases) {
    if (c.fault) sim().add_fault(*c.fault);
    EXPECT_EQ(device().set_stream_rate(c.path, c.hz), c.want) << c.name;
  }
  // The request carries the path as given and the rate.
  const auto sets = sim().frames(is_rx(proto::msg::kSet));
  // One request from before the subscription and one for each of the five cases.
  ASSERT_EQ(sets.size(), 6u);
  // Index 0 is the request refused before the stream was open, so index 1 is the "applied" case.
  // The encoded rate request begins five bytes into the payload.
  auto req = kivo_core::codec::decode_postcard<kivo_core::schemas::RateRequest>(sets[1].payload().subspan(5));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->path, "test_sub");
  EXPECT_EQ(req->hz, 50);
}

// This profile lists a single streamed resource and nothing for rate control. The device object
// must see that from its map and answer without asking the device.
TEST(ClientDeviceNativeRate, MissingRateResource) {
  auto dev = connect_emulated(R"({"name": "n", "serial_number": "N1", "model": "n", "device_type": 254,
    "device_class": 254, "firmware": "1.0.0", "nodes": [{"id": 0, "path": ""}],
    "resources": [{"path": "s", "access": ["sub"], "schema_id": "0x0000", "stream": {"rate_hz": 10}}]})");
  ASSERT_TRUE(dev);
  dev.sim->clear_record();
  EXPECT_EQ(kivo_testing::error_of(dev.device->set_stream_rate("s", 5)),
            ClientError(ClientError::Unsupported{"device firmware does not implement rate control"}));
  // Without "rate/capabilities": none, each time, and nothing is cached or asked.
  for (int i = 0; i < 2; ++i) {
    auto caps = dev.device->rate_capabilities();
    ASSERT_TRUE(caps.ok());
    EXPECT_EQ(*caps, std::nullopt);
  }
  EXPECT_FALSE(dev.device->capabilities().rate_capabilities.has_value());
  // Neither the rate change nor the two capability queries put a read or a write on the link.
  EXPECT_EQ(dev.sim->count(kivo_devsim::is_rx(proto::msg::kSet)) + dev.sim->count(is_rx(proto::msg::kGet)), 0u);
}

// The plain getter answers from the cache, so no read is counted. The refresh always asks the
// device and costs exactly one read, even though the cached answer was still there.
TEST_F(ClientDeviceNative, RateCapabilitiesAreCachedUntilRefreshed) {
  auto caps = device().rate_capabilities();  // filled by the connect-time prefetch
  ASSERT_TRUE(caps.ok());
  ASSERT_TRUE(caps->has_value());
  ASSERT_EQ((*caps)->entries.size(), 1u);
  EXPECT_EQ((*caps)->entries[0].path, "test_sub");
  EXPECT_EQ((*caps)->entries[0].native_hz, 200);
  EXPECT_EQ(received(proto::msg::kGet), 0u);

  auto fresh = device().refresh_rate_capabilities();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, *caps);
  EXPECT_EQ(received(proto::msg::kGet), 1u);
}

TEST(ClientDeviceNativeHardware, PartialAndBadAnswers) {
  // Deliberately left open: each case adds its resources and the closing "]}" to complete the
  // profile.
  const char* kHead = R"({"name": "h", "serial_number": "H1", "model": "h", "device_type": 254,
    "device_class": 254, "firmware": "1.0.0", "nodes": [{"id": 0, "path": ""}], "resources": [)";
  struct Case {
    const char* name;
    std::string resources;
    kivo::Result<HardwareInfo, ClientError> want;
  };
  const ClientError deserialize = ClientError::Protocol{"Payload deserialize error"};
  // The version takes the first three bytes: 01020304 gives {1, 2, 3}, while 0102 is too short and
  // fails. A resource that is not listed leaves its field empty without an error, so "neither" is
  // a success with both fields empty.
  const Case cases[] = {
      {"handedness only", R"({"path": "handedness", "access": ["get"], "schema_id": "0x0001", "value": 2})",
       HardwareInfo{std::nullopt, 2}},
      {"version only", R"({"path": "hw_version", "access": ["get"], "schema_id": "0x0000", "value_hex": "01020304"})",
       HardwareInfo{std::array<std::uint8_t, 3>{1, 2, 3}, std::nullopt}},
      {"short version", R"({"path": "hw_version", "access": ["get"], "schema_id": "0x0000", "value_hex": "0102"})",
       kivo::err(deserialize)},
      {"empty handedness", R"({"path": "handedness", "access": ["get"], "schema_id": "0x0000", "value_hex": ""})",
       kivo::err(deserialize)},
      {"neither", R"({"path": "x", "access": ["get"], "schema_id": "0x0001", "value": 0})", HardwareInfo{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = connect_emulated(std::string(kHead) + c.resources + "]}");
    ASSERT_TRUE(dev);
    dev.sim->clear_record();
    const auto asked = [&] { return dev.sim->count(is_rx(proto::msg::kGet)); };
    // Good answers were already cached while connecting, before the record was cleared, so they
    // cost nothing here. A failure is not cached, so each call reads again.
    const std::size_t per_call = c.want.ok() ? 0 : 1;  // a cached answer asks nothing
    EXPECT_EQ(dev.device->hardware_info(), c.want);
    EXPECT_EQ(dev.device->hardware_info(), c.want);
    // Two calls were made: 0 reads in all when the answer is good, 2 when it is bad.
    EXPECT_EQ(asked(), 2 * per_call);
    // A success is stored even if both of its fields are empty; a failure leaves the cache unset.
    EXPECT_EQ(dev.device->capabilities().hardware_info.has_value(), c.want.ok());
  }
}

TEST_F(ClientDeviceNative, LinkIdentityAndStatistics) {
  EXPECT_TRUE(device().is_connected());
  EXPECT_EQ(device().backend_kind(), BackendKind::Native);
  EXPECT_EQ(device().name(), "dev");
  EXPECT_EQ(device().serial_number(), "CAPDEV0001");
  ASSERT_TRUE(device().device_info().has_value());
  EXPECT_EQ(device().device_info()->firmware_version, "1.2.3");
  EXPECT_EQ(device().native_hand_any(), std::nullopt);
  EXPECT_EQ(device().session_timeout_ms(), 5000u * 4u);
  EXPECT_EQ(device().runtime_handle().flavor(), rt::Flavor::MultiThread);

  const auto before = device().link_stats();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(before->requests, 0u);
  // Loses one answer. The request is sent again and then succeeds, so retries grow by one while
  // timeouts stay the same.
  sim().add_fault({FaultKind::Drop, proto::msg::kGetResp, 1, 0});
  ASSERT_TRUE(device().get("test_param").ok());
  const auto after = device().link_stats();
  EXPECT_GE(after->requests, before->requests + 1);  // heartbeats count too
  EXPECT_EQ(after->retries, before->retries + 1);
  EXPECT_EQ(after->timeouts, before->timeouts);

  auto sync = device().sync_time();
  ASSERT_TRUE(sync.ok()) << sync.error().to_string();
  EXPECT_GE(sync->rtt_us, 0);
}

// The rule drops two answers, which are the first try and the single allowed retry. With one drop
// fewer the read would succeed, as in the test above.
TEST(ClientDeviceNativeTimeouts, TimedOutRequestIsCounted) {
  auto options = test_options();
  options.request_timeout = 600;
  options.max_retries = 1;
  auto dev = connect_emulated(profile_options(kDeviceProfile), true, options);
  ASSERT_TRUE(dev);
  const auto before = dev.device->link_stats().value();
  dev.sim->add_fault({FaultKind::Drop, proto::msg::kGetResp, 2, 0});
  EXPECT_EQ(kivo_testing::error_of(dev.device->get("test_param")), ClientError(ClientError::OperationTimeout{}));
  // Polled because the test does not rely on the counter being up to date at the moment the caller
  // gets its error.
  EXPECT_TRUE(wait_until([&] { return dev.device->link_stats()->timeouts == before.timeouts + 1; }));
  EXPECT_EQ(dev.device->link_stats()->retries, before.retries + 1);
}

// Each runs one blocking operation on the thread of a current-thread runtime.
rt::Task<kivo::Result<kivo::Unit, ClientError>> subscribe_here(std::shared_ptr<ClientDevice> device) {
  // Passes a failure on as the task's own result; on success the stream is dropped straight away.
  // The device is taken by value, so the task holds it for as long as it runs.
  KIVO_CO_TRY(device->subscribe_raw("test_sub"));
  co_return kivo::Unit{};
}
rt::Task<kivo::Result<kivo::Unit, ClientError>> get_here(std::shared_ptr<ClientDevice> device) {
  KIVO_CO_TRY(device->get("test_param"));
  co_return kivo::Unit{};
}

// Blocking on the only thread of such a runtime would stop the work it waits for. The operation
// must therefore fail at once, before a frame is sent.
TEST_F(ClientDeviceNative, CurrentThreadRuntimeIsRefusedAndNothingIsSent) {
  auto runtime = rt::Runtime::current_thread("cap-test");
  ASSERT_TRUE(runtime.ok());
  const ClientError refused = ClientError::CurrentThreadRuntimeNotSupported{};
  for (auto* op : {&subscribe_here, &get_here}) {
    // Two results are nested: the outer one says whether the runtime ran the task, the inner one
    // is what the device operation returned.
    auto r = runtime->block_on(op(dev_.device));
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), refused);
  }
  EXPECT_EQ(received(proto::msg::kSub), 0u);
  // The refusal comes before sending, not after a request whose answer could not be awaited.
  EXPECT_EQ(received(proto::msg::kGet), 0u);
  // From a plain thread the same subscription works.
  EXPECT_TRUE(device().subscribe_raw("test_sub").ok());
}

// A typed stream over the link: undeclared schema takes any type, two
// typed streams of one path share the device stream, the last one cancels
// it; once the session is gone the link refuses with its session error.
TEST_F(ClientDeviceNative, TypedStreamSharesTheLinkStreamAndNeedsTheSession) {
  using Bytes8 = kivo_core::schemas::Vec<kivo_core::schemas::u8>;
  {
    auto a = device::subscribe_typed<Bytes8>(device(), "test_sub");
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    auto b = device::subscribe_typed<Bytes8>(device(), "/test_sub");
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    EXPECT_EQ(a->stream_id(), b->stream_id());
    EXPECT_EQ(received(proto::msg::kSub), 1u);
    std::optional<Bytes8> first;
    // Messages arrive at the stream's own pace and try_recv() does not wait, so an empty attempt
    // just leads to the next poll.
    EXPECT_TRUE(wait_until([&] {
      auto got = a->try_recv();
      if (got.ok()) first = std::move(got).value();
      return first.has_value();
    }));
    EXPECT_EQ(a->data_format(), DataFormat::Postcard);
  }
  // Both streams ended with the block, yet one cancel is expected, since they shared one device
  // stream.
  EXPECT_TRUE(wait_until([&] { return received(proto::msg::kCancel) == 1; }));

  {
    // Lives only in this block, so write access to the connection is given up before the next open
    // needs it.
    auto connection = device().backend().native()->write();
    auto client = connection->prepare_disconnect();
    // Ends the session in two steps: the client is first taken from the connection, then moved
    // into a disconnect that does not need the connection object.
    ASSERT_TRUE(device::ProtocolConnection::disconnect(std::move(client)).ok());
  }
  const auto refused = device::subscribe_typed<Bytes8>(device(), "test_sub");
  ASSERT_FALSE(refused.ok());
  // The map is still in place, so lookup and schema check pass and the error seen is that of the
  // link.
  EXPECT_EQ(refused.error().to_string(), "Session error: Session not established");
}

}  // namespace
}  // namespace kivo_client::testing
