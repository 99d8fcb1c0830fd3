// Typed requests on client devices: schema checks, data formats, typed
// publishers on the native link and the in-process hand, and the runtime a
// device's tasks run on.
#include "kivo_sdk/device/client_requests.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include "kivo_client/backend/device_backend.hpp"
#include "kivo_client/stream/payload.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::device {
namespace {

using kivo_client::DataFormat;
using testing::ScriptedHand;
using Bytes = std::vector<std::uint8_t>;

using kivo_core::access::kGet;
using kivo_core::access::kPublish;
using kivo_core::access::kSet;

// Checks typed get, set and publish calls against three kinds of device: a scripted in-process
// hand, an emulated device on the native link and a fake Zenoh back-end that counts calls. A typed
// call finds the resource by path, compares the schema of the C++ type with the declared one, then
// encodes or decodes in the resource's data format. Most assertions pair the returned error with
// what the device saw, to show at which step a call stopped. The spawn test covers the thread on
// which a device's tasks run.
TEST(ClientRequests, SchemaCheckAndLittleEndianResources) {
  ScriptedHand* hand = nullptr;
  auto client =
      testing::hand_client(hand, {testing::entry("le", kGet | kSet, 0x0105, false, DataFormat::LeBytes),
                                  testing::entry("any", kGet, 0), testing::entry("text", kGet | kSet, 0x000C)});
  hand->put("le", {9, 8, 7});
  auto text = kivo_client::stream::encode_payload<std::string>("hi", DataFormat::Postcard);
  // The resource declares schema 0, so the bytes alone decide whether a read works. They are
  // postcard text, which is why the string read below succeeds.
  hand->put("any", *text);

  // Raw bytes of a little-endian resource, whatever schema it declares.
  auto raw = get_typed<Bytes>(*client, "le");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, (Bytes{9, 8, 7}));
  auto as_u16 = get_typed<std::uint16_t>(*client, "le");
  ASSERT_FALSE(as_u16.ok());
  // The mismatch holds the schema of the requested type first (0x02 for u16), then the one the
  // resource declares (0x0105), then the path.
  EXPECT_EQ(as_u16.error(), kivo_client::ClientError(kivo_client::ClientError::SchemaMismatch{0x02, 0x0105, "le"}));
  // Schema 0 takes any type; the decode decides.
  auto any = get_typed<std::string>(*client, "any");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(*any, "hi");
  // Nothing is sent when the value cannot be encoded for the resource.
  auto le_set = set_typed<Bytes>(*client, "le", Bytes{1});
  ASSERT_FALSE(le_set.ok());
  EXPECT_TRUE(le_set.error().is<kivo_client::ClientError::SerializeError>());
  // The same byte type that could be read from this resource cannot be written to it. The empty
  // list shows that the encoder failed before a request reached the hand.
  EXPECT_TRUE(hand->sets().empty());
  auto missing = get_typed<std::string>(*client, "nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kivo_client::ClientError(kivo_client::ClientError::PathNotFound{"nowhere"}));
  ASSERT_TRUE(set_typed<std::string>(*client, "text", "yo").ok());
  ASSERT_EQ(hand->sets().size(), 1u);
  EXPECT_EQ(hand->sets()[0].second, *kivo_client::stream::encode_payload<std::string>("yo", DataFormat::Postcard));
}

// The one typed SET the SDK sends through the client, an f64, on resources
// of each schema and data format. Nothing is sent when the checks fail.
TEST(ClientRequests, F64SetBySchemaAndDataFormat) {
  struct Case {
    const char* what;
    std::uint16_t schema;
    DataFormat format;
    double value;
    // When this is empty the set must succeed and its bytes are compared with sent. Otherwise the
    // error is compared and sent is not looked at.
    std::optional<kivo_client::ClientError> error;
    Bytes sent;
    const char* debug_line;  // nullptr: no codec line
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string json_null = "null";
  const std::string json_value = "0.1";
  // As an f64, 2.5 is 0x4004000000000000, and postcard writes it low byte first, so 04 40 come
  // last. JSON has no NaN, so null is sent in its place. The f32 row stops at the schema check.
  // The little-endian row has schema 0, passes that check and fails in the encoder, so it is the
  // one row that expects a codec log line.
  const Case cases[] = {
      {"postcard, undeclared schema", 0, DataFormat::Postcard, 2.5, std::nullopt, Bytes{0, 0, 0, 0, 0, 0, 0x04, 0x40},
       nullptr},
      {"JSON, the f64 schema", 0x0A, DataFormat::Json, 0.1, std::nullopt, Bytes(json_value.begin(), json_value.end()),
       nullptr},
      {"JSON, NaN", 0x0A, DataFormat::Json, nan, std::nullopt, Bytes(json_null.begin(), json_null.end()), nullptr},
      {"f32 schema",
       0x09,
       DataFormat::Postcard,
       2.5,
       kivo_client::ClientError::SchemaMismatch{0x0A, 0x09, "gain"},
       {},
       nullptr},
      {"little-endian layout",
       0,
       DataFormat::LeBytes,
       2.5,
       kivo_client::ClientError::SerializeError{},
       {},
       "LE bytes serialize error: f64 does not support le_bytes serialization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHand* hand = nullptr;
    // Each row gets its own hand, so the list of sets holds nothing from an earlier row and its
    // size can be compared with 1.
    auto client = testing::hand_client(hand, {testing::entry("gain", kGet | kSet, c.schema, false, c.format)});
    // The capture starts after the client is built and ends with the row, so the lines searched
    // below belong to this one set. It has to be at Debug, the level of the codec line.
    kivo::log::ScopedCapture log(kivo::log::Level::Debug);
    const auto got = set_typed<double>(*client, "gain", c.value);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_TRUE(hand->sets().empty());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      ASSERT_EQ(hand->sets().size(), 1u);
      EXPECT_EQ(hand->sets()[0].second, c.sent);
    }
    if (c.debug_line != nullptr) {
      EXPECT_TRUE(log->contains(kivo::log::Level::Debug, "kivo_client::stream", c.debug_line));
    } else {
      EXPECT_EQ(log->count_containing(kivo::log::Level::Debug, "kivo_client::stream", "serialize error"), 0u);
    }
  }
}

TEST(ClientRequests, TypedPublisherRefusedOnInProcessHand) {
  ScriptedHand* hand = nullptr;
  auto client = testing::hand_client(hand, {testing::entry("joint_command", kPublish, 0x0011)});
  // Schema 0x0011 matches a byte vector, so the schema check passes and the refusal comes from the
  // back-end. Its message names publish_raw as well.
  auto pub = typed_publisher<Bytes>(*client, "joint_command");
  ASSERT_FALSE(pub.ok());
  const auto* protocol = pub.error().get_if<kivo_client::ClientError::Protocol>();
  ASSERT_NE(protocol, nullptr);
  EXPECT_NE(protocol->message.find("typed publishing is not supported on the native-hand backend"), std::string::npos);
  EXPECT_NE(protocol->message.find("publish_raw"), std::string::npos);
  // The same resource with a string type gives SchemaMismatch, not the Protocol error above, so
  // the schema is compared before the back-end can refuse.
  auto mismatch = typed_publisher<std::string>(*client, "joint_command");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(mismatch.error().is<kivo_client::ClientError::SchemaMismatch>());
}

// joint_command can only be published to and has the byte vector schema, 0x0011. flag starts as
// false, so reading true back later proves that a set changed it.
constexpr const char* kPublishProfile = R"({
  "name": "pub", "serial_number": "PUB0000000000001", "model": "publish test", "device_type": 1,
  "device_class": 1, "firmware": "1.0.0",
  "nodes": [{"id": 0, "path": ""}],
  "resources": [
    {"path": "joint_command", "access": ["pub"], "schema_id": "0x0011"},
    {"path": "flag", "access": ["get", "set"], "schema_id": "0x000B", "value": false}
  ]})";

TEST(ClientRequests, TypedPublisherOnNativeLinkReachesDevice) {
  auto emu = testing::connect_emulated_json(kPublishProfile);
  ASSERT_TRUE(emu);
  auto pub = typed_publisher<Bytes>(*emu.device, "joint_command");
  ASSERT_TRUE(pub.ok()) << pub.error().to_string();
  ASSERT_TRUE(pub->publish(Bytes{1, 2, 3}).ok());
  const auto expected = *kivo_client::stream::encode_payload<Bytes>(Bytes{1, 2, 3}, DataFormat::Postcard);
  // A publish that returns ok does not yet show that the frame arrived, so the test polls the
  // emulator before it copies the list.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return !emu.sim->published().empty(); }));
  const auto got = emu.sim->published();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "joint_command");
  EXPECT_EQ(got[0].data, expected);

  // Ordinary requests still work on the same connection after a publisher was opened and used.
  ASSERT_TRUE(set_typed<bool>(*emu.device, "flag", true).ok());
  auto flag = get_typed<bool>(*emu.device, "flag");
  ASSERT_TRUE(flag.ok());
  EXPECT_TRUE(*flag);
}

TEST(ClientRequests, SpawnOnRuntimeFromPlainThreadUsesTheConnectionRuntime) {
  auto emu = testing::connect_emulated_json(kPublishProfile);
  ASSERT_TRUE(emu);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and takes its shared pointers as parameters. Parameters are copied
  // into the coroutine frame and live as long as the task, whereas captures would live in the
  // lambda object.
  auto task = [](std::shared_ptr<std::atomic<bool>> flag,
                 std::shared_ptr<std::optional<std::thread::id>> out) -> kivo::rt::Task<int> {
    *out = std::this_thread::get_id();
    // The flag is set after the thread id is written. The optional is not atomic, so the test may
    // read it only once it has seen this store. Swapping the two steps would create a data race.
    flag->store(true);
    co_return 1;
  };
  auto where = std::make_shared<std::optional<std::thread::id>>();
  auto handle = spawn_on_runtime(*emu.device, task(done, where));
  ASSERT_TRUE(kivo_testing::wait_until([&] { return done->load(); }));
  ASSERT_TRUE(where->has_value());
  EXPECT_NE(**where, std::this_thread::get_id());
}

// A Zenoh back-end that counts every request and hands out counting publishers.
class CountingZenoh final : public kivo_client::ZenohBackendInterface {
 public:
  CountingZenoh() : rt_(std::move(kivo::rt::Runtime::current_thread("zenoh-fake")).value()) {
    // Both ends move into members. cancel_sender hands out copies of the sender, and the receiver
    // lives as long as the back-end although nothing reads from it.
    auto [tx, rx] = kivo::rt::mpsc::channel<std::uint16_t>(4);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  // Goes up for get, set, request, subscribe and sync_time, but not for publisher, so opening a
  // publisher leaves it at zero unless the client also asks the device something.
  std::atomic<int> requests{0};
  std::atomic<int> sent{0};

  kivo::Result<Bytes, kivo_client::ClientError> get(std::string_view) override { return count(Bytes{}); }
  kivo::Result<kivo::Unit, kivo_client::ClientError> set(std::string_view, std::span<const std::uint8_t>) override {
    return count(kivo::Unit{});
  }
  kivo::Result<Bytes, kivo_client::ClientError> request(std::string_view, std::span<const std::uint8_t>) override {
    return count(Bytes{});
  }
  kivo::Result<Subscription, kivo_client::ClientError> subscribe(std::string_view) override {
    // Counted before the refusal, so even an attempt to subscribe would show up in the test.
    ++requests;
    return kivo::err(kivo_client::ClientError::Unsupported{"none"});
  }
  kivo::Result<kivo_client::RawPublisher, kivo_client::ClientError> publisher(std::string_view) override {
    struct Counting final : kivo_client::RawPublisherObject {
      // Keeps a reference to the back-end's sent counter, so a publisher must not outlive the
      // back-end that made it.
      explicit Counting(std::atomic<int>& n) : n_(n) {}
      kivo::Result<kivo::Unit, kivo_client::ClientError> send(std::span<const std::uint8_t>) override {
        ++n_;
        return kivo::Unit{};
      }
      std::atomic<int>& n_;
    };
    return kivo_client::RawPublisher(std::make_unique<Counting>(sent));
  }
  kivo::Result<kivo_client::time_sync::TimeSyncResult, kivo_client::ClientError> sync_time() override {
    ++requests;
    return kivo::err(kivo_client::ClientError::Unsupported{"none"});
  }
  kivo_client::stream::CancelSender cancel_sender() const override { return *tx_; }
  bool session_alive() const override { return true; }
  kivo_client::SharedLinkEnd link_end() const override { return link_end_; }
  kivo::rt::Handle handle() const override { return rt_.handle(); }
  void close() override {}

 private:
  template <class T>
  kivo::Result<T, kivo_client::ClientError> count(T v) {
    // The shared path of get, set and request: add one, then return the given empty value as a
    // success.
    ++requests;
    return v;
  }
  kivo::rt::Runtime rt_;
  std::optional<kivo_client::stream::CancelSender> tx_;
  std::optional<kivo_client::stream::CancelReceiver> rx_;
  kivo_client::SharedLinkEnd link_end_ = std::make_shared<kivo_client::LinkEnd>();
};

TEST(ClientRequests, TypedPublisherOnZenohOpensWithoutDeviceTraffic) {
  auto zenoh = std::make_shared<CountingZenoh>();
  kivo_client::DeviceIdentity id;
  id.name = "z";
  id.serial_number = "ZEN0001";
  auto client = kivo_client::ClientDevice::create(kivo_client::DeviceBackend::zenoh(zenoh), std::move(id));
  kivo_client::CapabilityMap map;
  map.resources.push_back(testing::entry("joint_command", kPublish, 0x0011));
  // The client was built by hand, without a connection that would fill in its resources. The map
  // has to be in place before typed_publisher looks up joint_command and its schema.
  client->replace_capabilities(std::move(map));

  auto pub = typed_publisher<Bytes>(*client, "joint_command");
  ASSERT_TRUE(pub.ok()) << pub.error().to_string();
  // Both counters are read before the first publish, so they cover the opening alone: no request
  // to the device and no empty message.
  EXPECT_EQ(zenoh->requests.load(), 0);
  EXPECT_EQ(zenoh->sent.load(), 0);
  ASSERT_TRUE(pub->publish(Bytes{4, 5}).ok());
  EXPECT_EQ(zenoh->sent.load(), 1);
}

}  // namespace
}  // namespace kivo_sdk::device
