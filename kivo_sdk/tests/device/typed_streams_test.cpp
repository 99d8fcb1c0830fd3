// The device handle's typed streams for every payload type: the observation
// of what clients publish (over a Zenoh-style back-end the test drives, and
// refused on the other back-ends), and the typed subscribe's checks before
// the hub.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kivo_client/stream/payload.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/hub/virtual_resources.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/payload_types.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "kivo_testing/wait.hpp"
#include "support/memory_hub.hpp"

namespace kivo_sdk::device {
namespace typed_streams_test {

namespace schemas = kivo_core::schemas;
using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::DataFormat;
using kivo_core::SchemaTypeInfo;
using kivo_core::access::kPublish;
using kivo_core::access::kSubscribe;
using testing::entry;
using testing::for_each_payload_type;
using testing::MemoryHub;

constexpr const char* kSn = "ZSN000001";
// Shared by the observe and subscribe tests, which compare the whole error text: both operations
// must refuse a leading slash with the same words.
constexpr const char* kSlashReason =
    "topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'.";

// One resource for each outcome of the checks: a plain published one, one without the publish
// permission, one with both permissions, one in little-endian bytes, and one with schema 0, which
// counts as undeclared and takes every payload type.
std::vector<kivo_client::CapabilityEntry> published_entries() {
  return {entry("tactile_out", kPublish, 0x0100), entry("sub_only", kSubscribe, 0x0100),
          entry("cmd", kPublish | kSubscribe, 0x013B), entry("js_le", kPublish, 0x0116, false, DataFormat::LeBytes),
          entry("any", kPublish, 0x0000)};
}

class ObservePublished : public ::testing::Test {
 protected:
  // The client and the test share `backend_`, so a test can publish through it, make it fail and
  // read which streams were cancelled.
  void SetUp() override { dev_ = KivoDevice::create(testing::stream_client(backend_, published_entries(), kSn), hub_); }

  kivo_sdk::testing::TempHome home_;
  std::shared_ptr<testing::StreamBackend> backend_ = std::make_shared<testing::StreamBackend>();
  std::shared_ptr<MemoryHub> hub_ = std::make_shared<MemoryHub>();
  KivoDevice::Ptr dev_;
};

// Replaces the stream by a Unit, which gives every payload type the same signature. The stream is
// dropped on return, so a successful call also leaves one cancel with the back-end.
template <class T>
kivo::Result<kivo::Unit, SdkError> observe(const KivoDevice& dev, std::string_view path) {
  return dev.observe_published<T>(path).map([](auto&&) { return kivo::Unit{}; });
}

// One payload type: its schema ID and its instances of the typed operations.
struct TypeRow {
  // Needed for the mismatch errors, which name the ID of the requested type as the expected one.
  kivo_core::SchemaId id;
  kivo::Result<kivo::Unit, SdkError> (*observe)(const KivoDevice&, std::string_view);
  kivo::Result<kivo::Unit, SdkError> (*subscribe)(const KivoDevice&, std::string_view);
};

template <class T>
TypeRow row_of() {
  // The lambda captures nothing and therefore converts to the plain function pointer in TypeRow.
  // Like observe, it drops the opened handle before it returns.
  return {SchemaTypeInfo<T>::kSchemaId, observe<T>, [](const KivoDevice& dev, std::string_view path) {
            return dev.subscribe<T>(path).map([](auto&&) { return kivo::Unit{}; });
          }};
}

const std::vector<TypeRow>& type_rows() {
  // Built on first use and kept, since the set of payload types is fixed at compile time. The tag
  // passed in carries the type as a member, because a generic lambda cannot be given a type alone.
  static const std::vector<TypeRow> rows = [] {
    std::vector<TypeRow> out;
    for_each_payload_type([&](auto tag) { out.push_back(row_of<typename decltype(tag)::type>()); });
    return out;
  }();
  return rows;
}

// The checks run in the order path format, existence, access, schema. Each refused case passes the
// checks before the one that stops it: "sub_only" has the right schema 0x0100, so only the access
// can be at fault, and the mismatch cases use resources that do allow publishing.
TEST_F(ObservePublished, RefusalsInTheOrderOfTheChecks) {
  struct Case {
    std::string path;
    // A pointer to one instance of observe, so that the payload type can vary from row to row.
    kivo::Result<kivo::Unit, SdkError> (*run)(const KivoDevice&, std::string_view);
    std::string text;  // empty: accepted
  };
  const Case cases[] = {
      {"", observe<schemas::TactileFrame>, "Invalid path format '': path cannot be empty"},
      {"/tactile_out", observe<schemas::TactileFrame>,
       fmt::format("Invalid path format '/tactile_out': {}", kSlashReason)},
      {"nothing", observe<schemas::TactileFrame>, "Path not found: nothing"},
      {"sub_only", observe<schemas::TactileFrame>,
       "Access denied for 'sub_only': resource does not support PUB operation"},
      {"tactile_out", observe<schemas::u8>, "Schema mismatch at 'tactile_out': expected 0x0001, got 0x0100"},
      {"tactile_out", observe<schemas::TactileFrame>, ""},
      {"js_le", observe<schemas::Vec<schemas::u8>>, ""},  // the raw bytes of a little-endian resource
      {"js_le", observe<schemas::Vec<schemas::u16>>, "Schema mismatch at 'js_le': expected 0x0012, got 0x0116"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh capture for each case, so the first line found below belongs to this call and not to
    // the previous one.
    ScopedCapture cap(Level::Info);
    const auto got = c.run(*dev_, c.path);
    if (c.text.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().to_string();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(), c.text);
    }
    // The line comes before any check.
    const auto lines = cap->lines();
    // The emptiness check has to stop the case, because front() on an empty list is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().level, Level::Info);
    EXPECT_EQ(lines.front().target, kLogTarget);
    EXPECT_EQ(lines.front().message, fmt::format("[{}] OBSERVE PUBLISHED {}", kSn, c.path));
  }
}

// Undeclared: every type opens; declared: its own type only.
TEST_F(ObservePublished, EveryTypeOnUndeclaredAndDeclaredResources) {
  int opened_any = 0, opened_declared = 0;
  for (const auto& type : type_rows()) {
    // The result is a temporary, so it is gone at the end of the statement. ok() adds 1 for each
    // type that was accepted.
    opened_any += type.observe(*dev_, "any").ok();
    const auto declared = type.observe(*dev_, "tactile_out");
    opened_declared += declared.ok();
    (void)backend_->cancelled();  // takes the cancels off the back-end's queue
    if (!declared.ok()) {
      // The error names the requested type first and the declared schema second. A refused type
      // opens no stream and thus adds no cancel.
      EXPECT_EQ(declared.error(), SdkError(SdkError::SchemaMismatch{type.id, 0x0100, "tactile_out"}));
    }
  }
  // "any" has schema 0 and accepts all 119 payload types, while "tactile_out" accepts the one
  // whose ID is 0x0100.
  EXPECT_EQ(opened_any, 119);
  EXPECT_EQ(opened_declared, 1);
  // 119 streams on "any" and one on "tactile_out" make 120. The list keeps growing over the loop,
  // since reading it does not empty it.
  EXPECT_EQ(backend_->cancelled().size(), 120u);  // each stream cancelled once when dropped
}

TEST_F(ObservePublished, DeliversEachPublishedMessageAndEndsWithTheSession) {
  std::vector<schemas::JointCommandFrame> sent(3);
  // The sequence numbers 100, 101 and 102 make the three frames differ, so a lost, repeated or
  // swapped one would be noticed.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i].seq = static_cast<std::uint32_t>(100 + i);
  std::uint16_t id = 0;
  {
    // The inner block ends the stream's life before the cancel is looked for; `id` is kept outside
    // because the stream is gone by then.
    auto stream = dev_->observe_published<schemas::JointCommandFrame>("cmd");
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    id = stream->stream_id();
    for (const auto& f : sent) {
      // The result of 1 says that one open stream took the message. The payload is encoded as
      // Postcard before it goes to the back-end, so the stream has to decode it.
      ASSERT_EQ(backend_->publish("cmd", *kivo_client::stream::encode_payload(f, DataFormat::Postcard)), 1);
    }
    for (const auto& f : sent) {
      auto got = stream->try_recv();
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_TRUE(*got == f);
    }
    // An empty queue is reported as NoData, which is different from the end of the stream.
    EXPECT_EQ(stream->try_recv().error(), kivo_client::ClientError(kivo_client::ClientError::NoData{}));
  }
  // The cancel may reach the back-end a little later, hence the wait. Comparing the whole list
  // also shows that this stream was cancelled once and no other was.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return backend_->cancelled() == std::vector<std::uint16_t>{id}; }));

  // From here on the back-end refuses to open streams, which shows how errors of the client become
  // SDK errors.
  backend_->set_subscribe_error(kivo_client::ClientError::Disconnected{});
  EXPECT_EQ(dev_->observe_published<schemas::JointCommandFrame>("cmd").error().to_string(), "Device disconnected");
  // A path the client no longer knows is named as the caller gave it.
  backend_->set_subscribe_error(kivo_client::ClientError::PathNotFound{"elsewhere"});
  EXPECT_EQ(dev_->observe_published<schemas::JointCommandFrame>("cmd").error(),
            SdkError(SdkError::PathNotFound{"cmd"}));
}

// The in-process hand: the SDK-side checks first, then the back-end refusal.
TEST(ObservePublishedElsewhere, OnlyAZenohDeviceIsObserved) {
  kivo_sdk::testing::TempHome home;
  // Filled in by hand_client with a pointer to the hand behind the client. This test needs it only
  // as an argument.
  testing::ScriptedHand* hand = nullptr;
  auto dev = KivoDevice::create(testing::hand_client(hand, published_entries()), std::make_shared<MemoryHub>());
  // Path, access and schema are all in order here, so the refusal comes from the kind of
  // connection.
  EXPECT_EQ(dev->observe_published<schemas::TactileFrame>("tactile_out").error().to_string(),
            "Unsupported operation: published observation requires an existing shared Zenoh session");
  // This and the next call would fail on this device anyway. That they report the access and the
  // schema shows that those checks come before the back-end is asked.
  EXPECT_EQ(dev->observe_published<schemas::TactileFrame>("sub_only").error(),
            SdkError(SdkError::AccessDenied{"sub_only", "PUB"}));
  EXPECT_EQ(dev->observe_published<schemas::u8>("tactile_out").error(),
            SdkError(SdkError::SchemaMismatch{0x0001, 0x0100, "tactile_out"}));
}

// ---- typed subscribe ---------------------------------------------------------------------------

MemoryHub::Spec spec(std::string path, std::uint16_t schema) {
  // A virtual resource with the subscribe permission alone.
  return MemoryHub::Spec{hub::VirtualResourceInfo{std::move(path), schema, kSubscribe, false, false}, {}};
}

class TypedSubscribe : public ::testing::Test {
 protected:
  void SetUp() override {
    // "computed" exists only in the hub, so it is a virtual topic, while the entries given to
    // hand_client are real resources of the device. "zero" is given no schema and plays the
    // undeclared one.
    hub_->add_spec(hub::device_class::kHandGen1, spec("computed", 0x000C));
    dev_ = KivoDevice::create(
        testing::hand_client(
            hand_,
            {entry("zero", kSubscribe), entry("js_le", kSubscribe, 0x0116, false, DataFormat::LeBytes),
             entry("floats", kSubscribe, 0x0014), entry("json_text", kSubscribe, 0x000C, false, DataFormat::Json)}),
        hub_);
  }

  kivo_sdk::testing::TempHome home_;
  std::shared_ptr<MemoryHub> hub_ = std::make_shared<MemoryHub>();
  // Points into the client's back-end and is not owned by the fixture. It is used to switch the
  // connection off, and so must not be used after `dev_` has gone.
  testing::ScriptedHand* hand_ = nullptr;
  KivoDevice::Ptr dev_;
};

TEST_F(TypedSubscribe, ChecksBeforeTheHub) {
  using Bytes8 = schemas::Vec<schemas::u8>;
  // Creating the handle may already have used the hub, so the calls up to now are the baseline for
  // the comparison below.
  const auto registration = hub_->calls();
  // A lone slash is refused for its leading slash and reported as the caller gave it.
  EXPECT_EQ(dev_->subscribe<Bytes8>("/").error(), SdkError(SdkError::InvalidPathFormat{"/", kSlashReason}));
  // No exception for the raw bytes of a little-endian resource.
  EXPECT_EQ(dev_->subscribe<Bytes8>("js_le").error(), SdkError(SdkError::SchemaMismatch{0x0011, 0x0116, "js_le"}));
  // Both are lists of floating-point numbers, but 0x0015 and 0x0014 are different schemas: nothing
  // is converted between widths.
  const auto floats = dev_->subscribe<schemas::Vec<double>>("floats");
  EXPECT_EQ(floats.error().to_string(), "Schema mismatch at 'floats': expected 0x0015, got 0x0014");
  EXPECT_EQ(hub_->calls(), registration);  // nothing reached the hub

  // The resource's data format for a real topic; 0 and stream 0 for a virtual one.
  auto text = dev_->subscribe<schemas::String>("json_text");
  // The handles are read below, so a refusal has to stop the test here.
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(text->data_format(), 1);
  auto computed = dev_->subscribe<schemas::String>("computed");
  // A virtual topic passes the same typed check: String has the ID 0x000C with which "computed"
  // was added.
  ASSERT_TRUE(computed.ok()) << computed.error().to_string();
  EXPECT_EQ(computed->data_format(), 0);
  EXPECT_EQ(computed->stream_id(), 0);

  // Disconnected comes before any lookup, for a path of no kind too.
  hand_->set_connected(false);
  EXPECT_EQ(dev_->subscribe<Bytes8>("nothing").error(), SdkError(SdkError::Disconnected{}));
  EXPECT_EQ(dev_->subscribe<schemas::String>("computed").error(), SdkError(SdkError::Disconnected{}));
}

TEST_F(TypedSubscribe, UndeclaredResourceTakesEveryType) {
  int opened = 0;
  // Each handle is dropped inside the call, before the next type is tried, so the types follow one
  // another on the same path.
  for (const auto& type : type_rows()) opened += type.subscribe(*dev_, "zero").ok();
  EXPECT_EQ(opened, 119);
  // The hub counts the users of a topic. After 119 subscriptions the count is back at 0, so none
  // of them left a reference behind.
  EXPECT_EQ(hub_->refs(dev_->serial_number(), "zero"), 0);  // each handle released when dropped
}

}  // namespace typed_streams_test
}  // namespace kivo_sdk::device
