// ClientDevice over the in-process hand interface and the Zenoh back-end
// interface, with fakes that record what reaches them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/manager/negotiate.hpp"
#include "kivo_client/manager/typed_subscribe.hpp"
#include "kivo_client/runtimes/runtimes.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_testing/result.hpp"

namespace kivo_client {
namespace {

using Bytes = std::vector<std::uint8_t>;
using message::SharedBytes;

// Builds one resource for the fake hand's map. The access value is a bit per operation: below, 4
// goes to the streamed path and 8 to the publishable one. The fixed schema 0x0001 is the one
// declared for u8, which is why the typed stream tests can open these paths as u8 but not as u16.
ZenohResourceInfo res(std::uint16_t id, std::string path, std::uint8_t access) {
  return ZenohResourceInfo{id, std::move(path), access, 0x0001, 2, false};
}

// What a fake back-end was asked, in order ("get handedness", ...).
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can compare it while another thread is still
  // adding calls.
  std::vector<std::string> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }

 private:
  // Mutable because calls() is const and still has to lock.
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

// Writes to the same log as the driver that made it, so opening a publisher and sending through it
// appear in one ordered list. The shared pointer keeps the log valid even if the publisher
// outlives the driver.
class RecordingPublisher final : public RawPublisherObject {
 public:
  explicit RecordingPublisher(std::shared_ptr<CallLog> log, std::string path)
      : log_(std::move(log)), path_(std::move(path)) {}
  // Records the payload's size, not its bytes, and always succeeds.
  kivo::Result<kivo::Unit, ClientError> send(std::span<const std::uint8_t> payload) override {
    log_->add(fmt::format("send {} {}", path_, payload.size()));
    return kivo::Unit{};
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::string path_;
};

// An in-process hand driver behaving as the first-generation hand does.
class FakeHand final : public NativeHandBackend {
 public:
  // Given to each subscription and expected back on the cancel queue when the stream is dropped.
  static constexpr std::uint16_t kStreamId = 5;

  // The sender and the receiver must come from one channel, so the pair is made once here and the
  // private constructor splits it into the two members.
  FakeHand() : FakeHand(kivo::rt::mpsc::channel<std::uint16_t>(8)) {}

  // Logs before it decides, so refused reads show up in the log too. Paths other than the bare
  // "joint/states" answer with the bytes 3 and 9; hardware_info() is expected to keep just the 3.
  kivo::Result<Bytes, ClientError> get(std::string_view path) override {
    log->add(fmt::format("get {}", path));
    if (path == "joint/states") return kivo::err(ClientError::Unsupported{"joint/states is SUB-only; use subscribe()"});
    return Bytes{3, 9};
  }
  // Never succeeds. The two errors differ so that a test can tell a driver that is disconnected
  // from one that does not support the path.
  kivo::Result<kivo::Unit, ClientError> set(std::string_view path, std::span<const std::uint8_t>) override {
    log->add(fmt::format("set {}", path));
    if (!connected) return kivo::err(ClientError::Disconnected{});
    return kivo::err(ClientError::Unsupported{fmt::format("SET not supported for {}", path)});
  }
  // Both spellings are accepted because ClientDevice hands over the path as the caller wrote it,
  // slash included. Each call makes a new receiver on stream_tx, so what a test sends there
  // reaches the open streams.
  kivo::Result<Subscription, ClientError> subscribe(std::string_view path) override {
    log->add(fmt::format("subscribe {}", path));
    if (path != "joint/states" && path != "/joint/states")
      return kivo::err(ClientError::Unsupported{fmt::format("SUB not supported for {}", path)});
    return Subscription(stream_tx.subscribe(), kStreamId);
  }
  kivo::Result<kivo::Unit, ClientError> publish(std::string_view path, std::span<const std::uint8_t>) override {
    log->add(fmt::format("publish {}", path));
    return kivo::Unit{};
  }
  // Only clears the flag; streams, queue and log stay as they are.
  kivo::Result<kivo::Unit, ClientError> disconnect() override {
    connected = false;
    return kivo::Unit{};
  }
  bool is_connected() const override { return connected; }
  const CapabilityMap& capabilities() const override { return map; }
  stream::CancelSender cancel_sender() const override { return cancel_tx; }
  kivo::Result<std::unique_ptr<RawPublisherObject>, ClientError> publish_raw(std::string_view path) override {
    log->add(fmt::format("publish_raw {}", path));
    return std::unique_ptr<RawPublisherObject>(std::make_unique<RecordingPublisher>(log, std::string(path)));
  }
  // Wraps the object as a FakeHand rather than as the interface, so downcast<FakeHand>() gives
  // back this very object and a downcast to another type gives null.
  AnyRef as_any() override { return AnyRef(*this); }

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::atomic<bool> connected{true};
  // Only the sending end is kept. Receivers are made one by one in subscribe().
  stream::StreamSender stream_tx = kivo::rt::broadcast::channel<SharedBytes>(16).first;
  stream::CancelSender cancel_tx;
  // Tests move this out before the device can go away, so that they can still read the cancel that
  // arrives while the driver is being destroyed.
  stream::CancelReceiver cancel_rx;
  // Public so that tests can compare the device's own map with it.
  CapabilityMap map;

 private:
  // In the node list the middle number picks the resource list: node 0 uses list 1 with an empty
  // prefix, while nodes 4 and 5 both use list 2 with the prefix "dup". List 2 holds just "x", so
  // "dup/x" arises once for node 4 and once for node 5, in that order.
  explicit FakeHand(std::pair<stream::CancelSender, stream::CancelReceiver> queue)
      : cancel_tx(std::move(queue.first)), cancel_rx(std::move(queue.second)) {
    // "handedness" (no "hw_version", no rate resources), a streamed path, a
    // publishable path, and two nodes giving one path twice.
    map = capability::build_capability_map(
        {{1, {res(1, "handedness", 1), res(2, "joint/states", 4), res(3, "joint_command", 8)}}, {2, {res(9, "x", 1)}}},
        {{0, 1, ""}, {4, 2, "dup"}, {5, 2, "dup"}});
  }
};

// Gives each test a ClientDevice that owns a FakeHand, and keeps a plain pointer to the fake so
// that tests can steer it and read its log from behind the device.
class ClientDeviceHand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto driver = std::make_unique<FakeHand>();
    // Taken before the unique_ptr is moved into the back-end; afterwards the fixture has no other
    // way to reach the driver.
    hand_ = driver.get();
    DeviceIdentity id;
    id.name = "hand";
    id.serial_number = "HAND1";
    id.discovered.kind = TransportKind::NativeHand;
    id.client_attach = true;  // never kept for a hand
    device_ = ClientDevice::create(DeviceBackend::native_hand(std::move(driver)), std::move(id));
  }
  std::vector<std::string> calls() const { return hand_->log->calls(); }

  // Not owned. It dangles once the last owner of the device is gone, so calls() must not be used
  // after that.
  FakeHand* hand_ = nullptr;
  std::shared_ptr<ClientDevice> device_;
};

TEST_F(ClientDeviceHand, StartsWithACopyOfTheDriversMap) {
  EXPECT_EQ(device_->capabilities(), hand_->map);
  EXPECT_EQ(device_->backend_kind(), BackendKind::NativeHand);
  EXPECT_FALSE(device_->is_client_attach());
  EXPECT_EQ(device_->page_request_counter().load(), 1);
  // Two entries with one path: the earlier is found.
  ASSERT_TRUE(device_->lookup_resource("dup/x").has_value());
  // Node 4 comes before node 5 in the driver's node list, so its entry wins.
  EXPECT_EQ(device_->lookup_resource("dup/x")->node_id, 4);
  // Negotiation has nothing to fetch and leaves the map alone.
  EXPECT_TRUE(capability::negotiate_capabilities(device_).ok());
  // A successful negotiation that replaced or emptied the map would be caught here.
  EXPECT_EQ(device_->capabilities(), hand_->map);
}

// The lookup ignores the leading slash, but the driver must still receive it: "/handedness" finds
// the entry "handedness" and is logged as "get /handedness".
TEST_F(ClientDeviceHand, PathOperationsReachTheDriverWithThePathAsGiven) {
  EXPECT_EQ(device_->get("/handedness").value(), (Bytes{3, 9}));
  EXPECT_EQ(kivo_testing::error_of(device_->get("joint/states")),
            ClientError(ClientError::Unsupported{"joint/states is SUB-only; use subscribe()"}));
  EXPECT_EQ(kivo_testing::error_of(device_->set("handedness", Bytes{1})),
            ClientError(ClientError::Unsupported{"SET not supported for handedness"}));
  // The device does not check the connection itself before a set. The call still reaches the
  // driver, which logs it and answers Disconnected, hence the second "set handedness" in the log.
  hand_->connected = false;
  EXPECT_EQ(kivo_testing::error_of(device_->set("handedness", Bytes{1})), ClientError(ClientError::Disconnected{}));
  EXPECT_FALSE(device_->is_connected());
  // Unknown paths never reach the driver.
  EXPECT_EQ(kivo_testing::error_of(device_->get("nope")), ClientError(ClientError::PathNotFound{"nope"}));
  EXPECT_EQ(kivo_testing::error_of(device_->subscribe_raw("nope")), ClientError(ClientError::PathNotFound{"nope"}));
  // Six operations were tried but four are logged: the get and the subscribe of "nope" failed in
  // the lookup.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"get /handedness", "get joint/states", "set handedness", "set handedness"}));
}

// Follows ownership through a stream's life: the stream keeps the device, the device keeps the
// driver, and dropping the stream queues its id for cancelling before both go away.
TEST_F(ClientDeviceHand, RawStreamReadsTheDriverAndCancelsThroughItsQueue) {
  std::weak_ptr<ClientDevice> weak = device_;
  auto cancel_rx = std::move(hand_->cancel_rx);  // outlives the driver
  {
    auto stream = device_->subscribe_raw("joint/states");
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    EXPECT_EQ(stream->stream_id(), FakeHand::kStreamId);
    EXPECT_EQ(stream->path(), "joint/states");
    // Sent only after the stream is open, so that its receiver exists when the message goes out.
    ASSERT_TRUE(hand_->stream_tx.send(std::make_shared<const Bytes>(Bytes{1, 2})).ok());
    auto got = stream->receiver().try_recv();
    ASSERT_TRUE(got.ok());
    // The first star opens the result, the second the shared pointer to the bytes.
    EXPECT_EQ(**got, (Bytes{1, 2}));
    // The stream keeps the device alive.
    device_.reset();
    // The fixture's own reference is gone by now, so the stream must be what holds the device.
    EXPECT_FALSE(weak.expired());
    // Nothing may be cancelled while the stream is still open, even though the caller has let go
    // of the device.
    EXPECT_FALSE(cancel_rx.try_recv().ok());
  }
  // The end of the block dropped the stream and with it the last reference. The driver is
  // destroyed too, so hand_ must not be used from here on.
  EXPECT_TRUE(weak.expired());
  auto cancelled = cancel_rx.try_recv();
  ASSERT_TRUE(cancelled.ok());
  // The id can still be read because the receiving end was moved out of the driver at the start.
  EXPECT_EQ(*cancelled, FakeHand::kStreamId);
}

TEST_F(ClientDeviceHand, RawPublisherIsTheDriversObject) {
  auto publisher = device_->publish_raw("joint_command");
  ASSERT_TRUE(publisher.ok()) << publisher.error().to_string();
  ASSERT_TRUE(publisher->send(Bytes(80, 0)).ok());
  // The send is logged by the object that the driver returned, which shows that the device passes
  // it on and does not put a publisher of its own in its place.
  EXPECT_EQ(calls(), (std::vector<std::string>{"publish_raw joint_command", "send joint_command 80"}));
}

TEST_F(ClientDeviceHand, RefusalsAndLinkFacts) {
  // Kept in a named variable because get_if returns a pointer into the error that it holds.
  const auto rate = device_->set_stream_rate("joint/states", 50);
  ASSERT_FALSE(rate.ok());
  const auto* unsupported = rate.error().get_if<ClientError::Unsupported>();
  ASSERT_NE(unsupported, nullptr);
  // Only two fragments are checked, the operation and the kind of back-end, so the rest of the
  // wording may change freely.
  EXPECT_NE(unsupported->message.find("set_stream_rate"), std::string::npos);
  EXPECT_NE(unsupported->message.find("in-process hand"), std::string::npos);

  const auto sync = device_->sync_time();
  ASSERT_FALSE(sync.ok());
  unsupported = sync.error().get_if<ClientError::Unsupported>();
  ASSERT_NE(unsupported, nullptr);
  EXPECT_NE(unsupported->message.find("sync_time"), std::string::npos);
  EXPECT_NE(unsupported->message.find("in-process hand"), std::string::npos);

  EXPECT_EQ(device_->link_stats(), std::nullopt);
  EXPECT_EQ(device_->session_timeout_ms(), 0u);
  EXPECT_EQ(device_->runtime_handle(), native_hand_shared_runtime()->handle());
  auto any = device_->native_hand_any();
  ASSERT_TRUE(any.has_value());
  // Same address, so the device hands out the driver itself and not a copy or a wrapper.
  EXPECT_EQ(any->downcast<FakeHand>(), hand_);
  EXPECT_EQ(any->downcast<CallLog>(), nullptr);
  // Both refusals and all the link facts above were answered without calling a logged operation of
  // the driver.
  EXPECT_TRUE(calls().empty());
}

TEST_F(ClientDeviceHand, CachesFillFromWhatTheMapOffers) {
  // No "rate/capabilities": none, every time, nothing cached.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(device_->rate_capabilities().value(), std::nullopt);
  // A missing resource is not remembered as an answer, so a later map that lists it would not be
  // hidden by the cache.
  EXPECT_FALSE(device_->capabilities().rate_capabilities.has_value());
  // "handedness" but no "hw_version": the first byte, then the cache.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(device_->hardware_info().value(), (HardwareInfo{std::nullopt, 3}));
  EXPECT_EQ(device_->capabilities().hardware_info, (HardwareInfo{std::nullopt, 3}));
  // Two calls to hardware_info() but one read: the second was answered from the cached value.
  // "hw_version" is not asked for since the map does not list it.
  EXPECT_EQ(calls(), (std::vector<std::string>{"get handedness"}));
}

// A Zenoh back-end answering rate requests with `applied`.
class FakeZenoh final : public ZenohBackendInterface {
 public:
  kivo::Result<Bytes, ClientError> get(std::string_view path) override {
    log.add(fmt::format("get {}", path));
    return Bytes{1};
  }
  kivo::Result<kivo::Unit, ClientError> set(std::string_view path, std::span<const std::uint8_t>) override {
    log.add(fmt::format("set {}", path));
    return kivo::Unit{};
  }
  // Decodes the payload as a rate request so that the log shows the path and rate that really went
  // out. A payload that cannot be decoded is logged as "?" and 0 instead of failing, and the
  // test's comparison of the log then shows it.
  kivo::Result<Bytes, ClientError> request(std::string_view path, std::span<const std::uint8_t> payload) override {
    auto req = kivo_core::codec::decode_postcard<kivo_core::schemas::RateRequest>(payload);
    log.add(fmt::format("request {} {} {}", path, req ? req->path : "?", req ? req->hz : 0));
    return reply;
  }
  // Always fails, which is useful here: a Disconnected error together with a log entry proves that
  // an open passed the device's checks and reached the back-end.
  kivo::Result<Subscription, ClientError> subscribe(std::string_view path) override {
    log.add(fmt::format("subscribe {}", path));
    return kivo::err(ClientError::Disconnected{});
  }
  // A publisher without an object behind it. Opening succeeds, and the later send is what reports
  // Disconnected.
  kivo::Result<RawPublisher, ClientError> publisher(std::string_view path) override {
    log.add(fmt::format("publisher {}", path));
    return RawPublisher(nullptr);
  }
  kivo::Result<time_sync::TimeSyncResult, ClientError> sync_time() override {
    return time_sync::TimeSyncResult{5, 6, 7};
  }
  // Makes a new channel on each call and drops its receiver at once, so a cancel sent here reaches
  // nobody.
  stream::CancelSender cancel_sender() const override { return kivo::rt::mpsc::channel<std::uint16_t>(1).first; }
  bool session_alive() const override { return true; }
  SharedLinkEnd link_end() const override { return end; }
  kivo::rt::Handle handle() const override { return runtime->handle(); }
  void close() override { log.add("close"); }

  CallLog log;
  // Set by the test before the request. Left empty it stands for an answer that cannot be decoded.
  Bytes reply;
  SharedLinkEnd end = std::make_shared<LinkEnd>();
  std::shared_ptr<kivo::rt::Runtime> runtime = fallback_runtime();
};

TEST(ClientDeviceZenoh, DispatchAndLinkFacts) {
  auto backend = std::make_shared<FakeZenoh>();
  DeviceIdentity id;
  id.name = "z";
  id.client_attach = true;
  auto device = ClientDevice::create(DeviceBackend::zenoh(backend), std::move(id));
  // Gives the device the path "temp", which the calls below look up before they turn to the
  // back-end.
  device->replace_capabilities(capability::build_capability_map_from_summary(
      {{"temp", 0x0001, true, true, false, true, false, false, "", std::nullopt}}, {}));

  EXPECT_EQ(device->backend_kind(), BackendKind::Zenoh);
  EXPECT_TRUE(device->is_client_attach());
  EXPECT_TRUE(device->is_connected());
  EXPECT_EQ(device->link_stats(), std::nullopt);
  EXPECT_EQ(device->session_timeout_ms(), 3000u);
  EXPECT_EQ(device->runtime_handle(), fallback_runtime()->handle());
  EXPECT_EQ(device->sync_time().value(), (time_sync::TimeSyncResult{5, 6, 7}));

  EXPECT_EQ(device->get("/temp").value(), Bytes{1});
  ASSERT_TRUE(device->set("temp", Bytes{2}).ok());
  auto publisher = device->publish_raw("temp");
  ASSERT_TRUE(publisher.ok());
  // The open itself was fine; the error comes from the fake's publisher having nothing to send
  // through.
  EXPECT_EQ(kivo_testing::error_of(publisher->send(Bytes{1})), ClientError(ClientError::Disconnected{}));

  // Rate control goes to "rate/request" whether or not the map lists it.
  backend->reply = kivo_core::codec::encode_postcard(std::uint16_t{300});
  // The device returns the rate in the answer, not the one asked for: 500 is requested, the
  // back-end answers 300, and 300 comes back.
  EXPECT_EQ(device->set_stream_rate("/temp", 500).value(), 300);
  backend->reply = {};
  // The empty reply is too short to hold a rate, so decoding fails although the request itself
  // succeeded.
  EXPECT_EQ(kivo_testing::error_of(device->set_stream_rate("temp", 5)),
            ClientError(ClientError::Protocol{"Payload deserialize error"}));
  // Paths arrive as the caller wrote them, and the slash also survives inside the rate request
  // ("/temp 500"). The time sync is missing because the fake does not log it.
  EXPECT_EQ(backend->log.calls(),
            (std::vector<std::string>{"get /temp", "set temp", "publisher temp", "request rate/request /temp 500",
                                      "request rate/request temp 5"}));
}

// ---- typed stream open ----------------------------------------------------------------------

namespace schemas = kivo_core::schemas;

// Fixes when a typed stream may open: the declared schema is 0x0000, or it equals the asked one,
// or the resource is little-endian and the asked type is 0x0011. For 0x0116 read as 0x0011 the
// format alone decides: LeBytes passes, Postcard and Json do not.
TEST(TypedStreamOpen, SchemaRule) {
  struct Case {
    std::uint16_t declared;
    DataFormat format;
    std::uint16_t asked;
    bool accepted;
  };
  const Case cases[] = {
      {0x0000, DataFormat::Postcard, 0x0100, true},  // undeclared: any type
      {0x0000, DataFormat::Json, 0x0001, true},     {0x0116, DataFormat::Postcard, 0x0116, true},
      {0x0116, DataFormat::LeBytes, 0x0011, true},  // the raw bytes of a little-endian resource
      {0x0116, DataFormat::LeBytes, 0x0012, false}, {0x0116, DataFormat::Postcard, 0x0011, false},
      {0x0116, DataFormat::Json, 0x0011, false},    {0x0100, DataFormat::Postcard, 0x0001, false},
  };
  for (const auto& c : cases) {
    // A new entry for each case, so no field carries over from the one before.
    CapabilityEntry e;
    e.schema_id = c.declared;
    e.data_format = c.format;
    EXPECT_EQ(device::schema_accepts(e, c.asked), c.accepted) << std::hex << c.declared << " as " << c.asked;
  }
}

// Runs a typed open through its checks in order: path lookup, then schema, then the driver. Each
// kind of refusal is told apart by its error and by whether the driver's log mentions it.
TEST_F(ClientDeviceHand, TypedStreamOpensOnTheDriverWithThePathAsGiven) {
  auto cancel_rx = std::move(hand_->cancel_rx);
  {
    // The entry is listed without the slash, so this shows that the lookup drops it while the
    // driver still gets "/joint/states".
    auto stream = device::subscribe_typed<schemas::u8>(*device_, "/joint/states");
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    EXPECT_EQ(stream->stream_id(), FakeHand::kStreamId);
    EXPECT_EQ(stream->data_format(), DataFormat::Postcard);
    ASSERT_TRUE(hand_->stream_tx.send(std::make_shared<const Bytes>(Bytes{7})).ok());
    // The single byte 7 that was sent comes back decoded as a u8, where a raw stream would give
    // the bytes.
    EXPECT_EQ(stream->try_recv().value(), 7);
    EXPECT_FALSE(cancel_rx.try_recv().ok());
  }
  // Dropped: one cancel of its stream id.
  EXPECT_EQ(cancel_rx.try_recv().value(), FakeHand::kStreamId);
  EXPECT_FALSE(cancel_rx.try_recv().ok());

  // Two slashes leave one for the lookup, which no entry has.
  EXPECT_EQ(kivo_testing::error_of(device::subscribe_typed<schemas::u8>(*device_, "//x")),
            ClientError(ClientError::PathNotFound{"//x"}));
  // Declared u8: another type is refused before the driver is asked.
  EXPECT_EQ(kivo_testing::error_of(device::subscribe_typed<schemas::u16>(*device_, "joint/states")),
            ClientError(ClientError::SchemaMismatch{0x0002, 0x0001, "joint/states"}));
  // The driver does not stream "x": its refusal comes back unchanged.
  const auto refused = device::subscribe_typed<schemas::u8>(*device_, "dup/x");
  EXPECT_EQ(kivo_testing::error_of(refused), ClientError(ClientError::Unsupported{"SUB not supported for dup/x"}));
  EXPECT_EQ(refused.error().to_string(), "Operation not supported by backend: SUB not supported for dup/x");
  // Four opens were tried. "//x" failed in the lookup and the u16 open in the schema check, so
  // just the other two reached the driver.
  EXPECT_EQ(calls(), (std::vector<std::string>{"subscribe /joint/states", "subscribe dup/x"}));
}

// Two resources declare the same schema, 0x0116, and differ only in their format. Opening each as
// a vector of u8 therefore shows that the format makes the difference: "js_le" passes, "js" is
// refused.
TEST(TypedStreamOpenZenoh, LittleEndianBytesAndTheBackendsRefusal) {
  auto backend = std::make_shared<FakeZenoh>();
  auto device = ClientDevice::create(DeviceBackend::zenoh(backend), DeviceIdentity{});
  auto map = capability::build_capability_map_from_summary(
      {{"js_le", 0x0116, false, false, true, false, false, false, "le_bytes", std::nullopt},
       {"js", 0x0116, false, false, true, false, false, false, "postcard", std::nullopt}},
      {});
  device->replace_capabilities(std::move(map));
  // The summary gives the format as text. If it were not understood, the opens below would fail
  // for the wrong reason, so the test stops here.
  ASSERT_EQ(device->lookup_resource("js_le")->data_format, DataFormat::LeBytes);
  EXPECT_EQ(device->backend_kind(), BackendKind::Zenoh);

  // Accepted: the Zenoh back-end is asked (and this one has no session).
  EXPECT_EQ(kivo_testing::error_of(device::subscribe_typed<schemas::Vec<schemas::u8>>(*device, "js_le")),
            ClientError(ClientError::Disconnected{}));
  const auto as_u16 = device::subscribe_typed<schemas::Vec<schemas::u16>>(*device, "js_le");
  // The asked schema comes first and the declared one second: 0x0012 was asked for, 0x0116 is
  // declared. The message built from it calls them "expected" and "got".
  EXPECT_EQ(kivo_testing::error_of(as_u16), ClientError(ClientError::SchemaMismatch{0x0012, 0x0116, "js_le"}));
  EXPECT_EQ(as_u16.error().to_string(), "Schema mismatch for 'js_le': expected 0x0012, got 0x0116");
  EXPECT_EQ(kivo_testing::error_of(device::subscribe_typed<schemas::Vec<schemas::u8>>(*device, "js")).to_string(),
            "Schema mismatch for 'js': expected 0x0011, got 0x0116");
  // Only the accepted open is logged; the mismatches never became a subscribe call.
  EXPECT_EQ(backend->log.calls(), (std::vector<std::string>{"subscribe js_le"}));
}

}  // namespace
}  // namespace kivo_client
