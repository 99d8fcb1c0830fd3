// The device handle against the device emulator (UDP) and a scripted
// in-process hand: creation, path rules, virtual-pipeline shadowing, topic
// lists, parameter access with its log, actions, subscriptions, publishers.
#include "kivo_sdk/device/kivo_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "kivo_client/stream/payload.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/client_requests.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/wait.hpp"
#include "support/memory_hub.hpp"
#include "support/special_files.hpp"

namespace kivo_sdk::device {
namespace {

namespace fs = std::filesystem;
namespace schemas = kivo_core::schemas;
using kivo::log::Level;
using kivo::log::ScopedCapture;
using testing::MemoryHub;
using testing::ScriptedHand;
using namespace std::chrono_literals;

using kivo_core::access::kExecute;
using kivo_core::access::kGet;
using kivo_core::access::kPublish;
using kivo_core::access::kSet;
using kivo_core::access::kSubscribe;

// A glove-class device (type 1) with a real stand-in for a virtual topic and
// parameters with various rights.
constexpr const char* kProfile = R"({
  "name": "handle", "serial_number": "HDL0000000000001", "model": "handle test", "device_type": 1,
  "device_class": 1, "firmware": "1.0.0",
  "nodes": [{"id": 0, "path": ""}],
  "resources": [
    {"path": "sensor/gain", "access": ["get", "set"], "schema_id": "0x000C", "value": "high"},
    {"path": "sensor/secret", "access": ["set"], "schema_id": "0x000C"},
    {"path": "device_mode", "access": ["get", "set"], "schema_id": "0x0001", "value": 3},
    {"path": "imu_data/index", "access": ["sub"], "schema_id": "0x0105",
     "stream": {"rate_hz": 0, "payload_size": 8, "pattern": "counter", "rate_control": false}},
    {"path": "tactile", "access": ["sub"], "schema_id": "0x0100",
     "stream": {"rate_hz": 0, "payload_size": 8, "pattern": "counter", "rate_control": false}},
    {"path": "any_stream", "access": ["sub"], "schema_id": "0x0000",
     "stream": {"rate_hz": 0, "payload_size": 8, "pattern": "counter", "rate_control": false}},
    {"path": "joint_command", "access": ["pub"], "schema_id": "0x0011"},
    {"path": "reboot", "access": ["exec"], "schema_id": "0x000B"},
    {"path": "calibrate_now", "access": ["get"], "schema_id": "0x000B", "value": false}
  ]})";
// Has to equal the serial_number in kProfile: the tests build their expected log prefixes
// "[<serial>] " from it and use it as the key for lookups in the hubs.
constexpr const char* kSn = "HDL0000000000001";

// Builds a definition for the in-memory hub; the trailing empty braces leave its list of required
// real resources empty. add_spec turns the same value into the form the subscription hub takes.
MemoryHub::Spec spec(std::string path, std::uint16_t schema, std::uint8_t access, bool internal = false,
                     bool global = false) {
  return MemoryHub::Spec{hub::VirtualResourceInfo{std::move(path), schema, access, internal, global}, {}};
}

// The handle over the subscription hub, with the glove class's table
// replaced by the definitions a test gives. Tests that publish into virtual
// topics, preset stream rates or check the calls that reach the hub use the
// in-memory hub instead (use_memory_hub).
class DeviceHandleTest : public ::testing::Test {
 protected:
  // Gives four starting cases: a path the device also serves with the same schema, a path it does
  // not serve, an internal definition and a global one. Tests that need more call add_spec
  // themselves before open().
  void SetUp() override {
    // The glove class's virtual definitions this device meets.
    add_spec(spec("imu_data/index", 0x0105, kSubscribe));
    add_spec(spec("hand_pose", 0x0120, kSubscribe));
    add_spec(spec("debug/internal", 0x0001, kSubscribe, /*internal=*/true));
    add_spec(spec("world/tf", 0x0130, kSubscribe, false, /*global=*/true));
  }

  // Puts one definition into both hubs, so a test sees the same virtual table whichever hub it
  // picks. Class 1 here and in the callback of real_ is the class kProfile resolves to; a
  // definition under another class would not be met by this device. The tests add their
  // definitions before open(), since the handle registers with the hub while it is created.
  void add_spec(const MemoryHub::Spec& s) {
    memory_->add_spec(1, s);
    hub::VirtualResourceSpec v;
    v.path = s.info.path;
    v.dependencies = s.requires_real;
    v.access = s.info.access;
    v.schema_id = s.info.schema_id;
    v.internal = s.info.internal;
    v.global = s.info.global;
    glove_.push_back(std::move(v));
  }
  // Has effect only on handles made afterwards, because open() passes hub_ on at creation. Call it
  // before open(); a handle made earlier was given the other hub.
  void use_memory_hub() { hub_ = memory_; }

  // Starts an emulator for the profile and makes a handle over its client. It returns null when
  // the emulator could not be connected, which is why callers assert on the handle before using
  // it. The emulator is kept in emu_, so a second open() in one test replaces the first one's.
  KivoDevice::Ptr open(std::string_view profile = kProfile) {
    emu_ = testing::connect_emulated_json(profile);
    if (!emu_) return nullptr;
    return KivoDevice::create(emu_.device, hub_);
  }

  // Declared first, so it is constructed before the hubs and the emulator and destroyed after
  // them. Parameter and user files live under this directory, below .kivo/sdk.
  kivo_sdk::testing::TempHome home_;
  // The callback held by real_ reads this vector through the captured fixture pointer, so it is
  // declared before real_ and therefore outlives that member.
  std::vector<hub::VirtualResourceSpec> glove_;
  std::shared_ptr<MemoryHub> memory_ = std::make_shared<MemoryHub>();
  // Answers class 1 with the test's own definitions and any other class with an empty table.
  // Unlike the hubs built from the device-kind tables elsewhere in these tests, it is given no
  // rate entry points.
  std::shared_ptr<hub::Hub> real_ =
      hub::Hub::create([this](std::uint8_t cls) { return cls == 1 ? hub::VirtualTable(glove_) : hub::VirtualTable{}; });
  // What open() hands to the handle. It starts as the subscription hub; tests that look into
  // reference counts keep using real_, which is the same object until use_memory_hub() is called.
  std::shared_ptr<hub::SubscriptionHub> hub_ = real_;
  testing::EmulatedDevice emu_;
};

// ---- path rules -------------------------------------------------------------------------------

TEST(PathRules, ParamAndTopicTexts) {
  const std::string param_slash =
      "param path must not start with '/'. Use '.' to separate node levels, e.g., 'sensor.gain' instead of "
      "'/sensor/gain'.";
  const std::string topic_slash =
      "topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'.";
  struct Case {
    std::string path;
    bool topic;
    std::optional<std::string> reason;
  };
  // A lone "/" counts as a leading slash, not as an empty path, in both rules. The accepted "a/b
  // c.D" shows how little is refused: mixed separators, blanks and capitals all pass.
  const Case cases[] = {
      {"/sensor/gain", false, param_slash}, {"", false, "path cannot be empty"},    {"/", false, param_slash},
      {"sensor.gain", false, std::nullopt}, {"a/b c.D", false, std::nullopt},       {"/x", true, topic_slash},
      {"", true, "path cannot be empty"},   {"sensor.tactile", true, std::nullopt}, {"/", true, topic_slash},
  };
  for (const auto& c : cases) {
    auto r = c.topic ? validate_topic_path(c.path) : validate_param_path(c.path);
    if (!c.reason) {
      EXPECT_TRUE(r.ok()) << c.path;
      continue;
    }
    // The error carries the path exactly as it was passed in together with the reason, so both are
    // compared at once.
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), SdkError(SdkError::InvalidPathFormat{c.path, *c.reason})) << c.path;
  }
}

// ---- device class -----------------------------------------------------------------------------

TEST(DeviceClass, FromDeviceTypeOrBackend) {
  kivo_sdk::testing::TempHome home;
  const std::string wide = "Device type value exceeds supported range; virtual resource routing may be limited.";
  const std::string none =
      "Device info unavailable; using default device class. Virtual resources may not be available.";
  struct Case {
    std::optional<std::uint16_t> type;
    std::uint8_t cls;
    std::size_t wide_warnings, none_warnings;
  };
  // The class is the low byte of the device type: 0x0102 is above 0xFF, so it gives class 2 and
  // one warning, while 0x0001 gives 1 without a warning. With no device info the class comes from
  // the scripted hand's backend, which is 3, and the "info unavailable" text is not logged in that
  // case either.
  for (const auto& c : {Case{0x0102, 2, 1, 0}, Case{0x0001, 1, 0, 0}, Case{std::nullopt, 3, 0, 0}}) {
    ScopedCapture cap(Level::Debug);
    ScriptedHand* hand = nullptr;
    std::optional<kivo_client::device::DeviceInfo> info;
    if (c.type) {
      info.emplace();
      info->model = *c.type;
    }
    auto client = testing::hand_client(hand, {}, "CLS0001", info);
    auto hub = hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
    auto dev = KivoDevice::create(client, hub);
    EXPECT_EQ(dev->device_class(), c.cls);
    // The hub must route by the same class the handle reports, or the device would be matched with
    // another class's virtual definitions.
    EXPECT_EQ(hub->device_routing("CLS0001").value(), c.cls);
    EXPECT_EQ(cap->count_containing(Level::Warn, kLogTarget, wide), c.wide_warnings);
    EXPECT_EQ(cap->count_containing(Level::Warn, kLogTarget, none), c.none_warnings);
  }
}

// A handle whose link was taken over reaches the device through the newest
// connection; a successor, once set, stays.
TEST(Succession, LatestFollowsEverySuccessorAndTheFirstOneStays) {
  auto hub = hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  // Each call makes a separate scripted device with its own serial on the one shared hub, so the
  // handles can be told apart both by address and by serial.
  const auto make = [&](const char* sn) {
    ScriptedHand* hand = nullptr;
    return KivoDevice::create(testing::hand_client(hand, {}, sn, std::nullopt), hub);
  };
  auto first = make("SUCC0001");
  auto second = make("SUCC0002");
  auto third = make("SUCC0003");
  EXPECT_EQ(&first->latest(), first.get());
  first->succeeded_by(first);    // never its own successor
  first->succeeded_by(nullptr);  // nor nothing
  EXPECT_EQ(&first->latest(), first.get());
  // Links first to second and second to third. Asking first then has to walk the whole chain, not
  // just one step, to arrive at third.
  first->succeeded_by(second);
  second->succeeded_by(third);
  EXPECT_EQ(&first->latest(), third.get());
  EXPECT_EQ(first->latest_shared(), third);
  EXPECT_EQ(&second->latest(), third.get());
  // The fourth handle is offered after a successor is already set, so it is ignored: first still
  // leads to third, and the temporary handle is not reachable from it.
  first->succeeded_by(make("SUCC0004"));
  EXPECT_EQ(&first->latest(), third.get());
  // What the first handle reaches lives as long as it does.
  const KivoDevice* reached = &first->latest();
  // Drops the test's own references to second and third. What keeps them alive now is the chain of
  // successors starting at first, so the reference latest() gave out stays valid; the serial is
  // read to make sure the object is still there.
  second.reset();
  third.reset();
  EXPECT_EQ(&first->latest(), reached);
  EXPECT_EQ(first->latest().serial_number(), "SUCC0003");
}

TEST_F(DeviceHandleTest, CreationRegistersWithHubAndReadsIdentity) {
  // The in-memory hub records the calls made to it, which lets the order of registration be
  // checked.
  use_memory_hub();
  auto dev = open();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->serial_number(), kSn);
  // This is not the "name" of the profile, which is "handle"; the handle's name comes from the
  // connection.
  EXPECT_EQ(dev->name(), "dev");
  EXPECT_EQ(dev->device_class(), 1);
  EXPECT_EQ(dev->protocol_name(), "kivo-proto");
  EXPECT_TRUE(dev->is_connected());
  const auto calls = memory_->calls();
  // Guards the indexing below: fewer than four calls must end the test here.
  ASSERT_GE(calls.size(), 4u);
  // Registration with the class comes first, then the device itself, then its topics and its
  // resources. The last two are matched by prefix because their arguments follow in the same
  // string; rfind with position 0 is a "starts with" test.
  EXPECT_EQ(calls[0], fmt::format("register_device {} 1", kSn));
  EXPECT_EQ(calls[1], fmt::format("set_device {}", kSn));
  EXPECT_EQ(calls[2].rfind("set_real_topics", 0), 0u);
  EXPECT_EQ(calls[3].rfind("set_real_resources", 0), 0u);
  const auto reg = memory_->device(kSn);
  ASSERT_TRUE(reg);
  // Hub and handle share one store object, so a parameter set through the handle is what the hub's
  // side sees.
  EXPECT_EQ(reg->store, dev->param_store());
  // Only the subscribable resources count as real topics here. "joint_command" can only be
  // published to and is absent, although list_topics() does name it; "reboot" is found among the
  // resources instead.
  EXPECT_EQ(reg->real_topics, (std::set<std::string>{"any_stream", "imu_data/index", "tactile"}));
  EXPECT_TRUE(reg->real_resources.count("reboot"));
  EXPECT_FALSE(reg->real_topics.count("reboot"));
}

// ---- parameter store fallback -----------------------------------------------------------------

TEST(StoreFallback, UnloadableStoreStillTakesSdkParamsInMemory) {
  // Needed before the handle is created, because the store is loaded from this home during
  // creation. The broken file has to be in place by then as well.
  kivo_sdk::testing::TempHome home;
  const fs::path params = fs::path(home.path()) / ".kivo" / "sdk" / "params";
  fs::create_directories(params);
  { std::ofstream(params / "HANDSN0001.toml") << "this is = = not toml\n"; }
  // Taken before the handle exists, so that a write at any point of creation or of the later set
  // would show as a changed time.
  const auto before = fs::last_write_time(params / "HANDSN0001.toml");

  ScopedCapture cap(Level::Debug);
  ScriptedHand* hand = nullptr;
  kivo_client::device::DeviceInfo info;
  info.model = 1;
  auto dev = KivoDevice::create(
      testing::hand_client(hand, {}, "HANDSN0001", info),
      hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points));
  // The warning is checked in two fragments, leaving out the parser's own message, whose wording
  // is not fixed here.
  EXPECT_EQ(cap->count_containing(Level::Warn, kLogTarget, "Failed to load SdkParamStore for HANDSN0001: "), 1u);
  EXPECT_EQ(cap->count_containing(Level::Warn, kLogTarget, ", using empty store for current user"), 1u);

  // The set succeeds although loading failed: the handle works on an empty store held in memory.
  ASSERT_TRUE(dev->set<double>("algorithms.tactile_binary.sensitivity", 2.5).ok());
  auto back = dev->get<std::string>("algorithms.tactile_binary.sensitivity");
  ASSERT_FALSE(back.ok());  // stored as a number, read as text
  // The type conversion failure shows that the value was found and is a number. A wrong type in
  // the SDK store is reported as Internal, whereas a wrong type of a device parameter gives
  // SchemaMismatch.
  EXPECT_EQ(back.error().name(), "Internal");
  EXPECT_NE(back.error().to_string().find("SdkParamStore type conversion failed for "
                                          "'algorithms.tactile_binary.sensitivity': "),
            std::string::npos);
  EXPECT_EQ(fs::last_write_time(params / "HANDSN0001.toml"), before);
  // The broken file is still the sole entry, so no second or temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(params), fs::directory_iterator()), 1);
}

// Reads in binary so that the comparison with the kept text is byte for byte. A file that cannot
// be opened gives an empty string, which differs from the kept text and fails the test.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A parameter file that exists but cannot be read is never saved over: not by
// persist, flush or set_many, also when the read error was transient and the
// file is readable by the time of the save. Values stay in memory.
TEST(StoreFallback, UnreadableFileIsNotSavedOver) {
  struct Case {
    const char* name;
    bool directory_first;  // a directory at the file's place while the handle is made
  };
  // A valid table followed by a line that does not parse. The user's readable setting is in the
  // same file, so saving the in-memory table over it would lose it.
  const std::string kept = "[calibration]\nhand_model_path = \"/kept.urdf\"\nbroken = = line\n";
  for (const Case c : {Case{"unparsable file", false}, Case{"directory at the path", true}}) {
    SCOPED_TRACE(c.name);
    kivo_sdk::testing::TempHome home;
    const fs::path params = fs::path(home.path()) / ".kivo" / "sdk" / "params";
    const fs::path file = params / "HANDSN0003.toml";
    fs::create_directories(params);
    // Creating "inside" makes the parameter file's own path a directory, and a non-empty one, so
    // reading it as a file fails while the handle is made.
    if (c.directory_first) fs::create_directories(file / "inside");
    else std::ofstream(file, std::ios::binary) << kept;

    ScopedCapture cap(Level::Debug);
    ScriptedHand* hand = nullptr;
    kivo_client::device::DeviceInfo info;
    info.model = 1;
    auto dev = KivoDevice::create(
        testing::hand_client(hand, {}, "HANDSN0003", info),
        hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points));
    // Swaps the directory for an ordinary file after the failed read. The store must go by what
    // happened when it loaded, not by what the path looks like at the time of the save.
    if (c.directory_first) {
      fs::remove_all(file);
      std::ofstream(file, std::ios::binary) << kept;
    }
    const auto store = dev->param_store();
    // Setting in memory is still allowed; it is saving that is refused.
    ASSERT_TRUE(dev->set<double>("algorithms.tactile_binary.sensitivity", 2.5).ok());
    EXPECT_EQ(store->get_f64("algorithms.tactile_binary.sensitivity"), 2.5);

    const auto user = store->bound_user_id();
    ASSERT_TRUE(user.ok());
    // The three ways to save are tried in turn, and each must fail. set_many carries 1.0 for a key
    // that holds 2.5, so the later check of 2.5 also shows that a refused set_many leaves memory
    // as it was.
    EXPECT_FALSE(store->persist().ok());
    EXPECT_FALSE(store->flush(*user).ok());
    std::vector<params::ParamItem> items;
    items.push_back({"algorithms.tactile_binary.sensitivity", std::make_unique<toml::value<double>>(1.0)});
    EXPECT_FALSE(store->set_many(*user, items).ok());
    EXPECT_EQ(file_text(file), kept);
    EXPECT_EQ(std::distance(fs::directory_iterator(params), fs::directory_iterator()), 1);
    // Three refused saves give three error lines, with none from the plain set before them. The
    // text stops at the bracket because the cause differs between the two cases.
    EXPECT_EQ(cap->count_containing(Level::Error, "kivo_sdk::params",
                                    "[HANDSN0003] SDK params not saved: the parameter file could not be read ("),
              3u);
    EXPECT_EQ(store->get_f64("algorithms.tactile_binary.sensitivity"), 2.5);

    // Bound again to a table that was read, the store saves.
    store->rebind_user(*user, toml::table{});
    // rebind_user replaced the table with an empty one and ended the refusal, so this set and
    // persist write a new file. From here on the kept text is gone, which is the accepted result
    // of binding to a table that was supplied.
    ASSERT_TRUE(store->set("algorithms.tactile_binary.sensitivity", toml::value<double>(3.0)).ok());
    ASSERT_TRUE(store->persist().ok());
    EXPECT_NE(file_text(file).find("sensitivity = 3.0"), std::string::npos);
  }
}

// Here it is the user registry that cannot be parsed, not a parameter file. Without a user there
// is no file to bind the store to: bound_user_id() fails and values stay in memory.
TEST(StoreFallback, NoResolvableUserGivesUnboundStore) {
  kivo_sdk::testing::TempHome home;
  const fs::path users = fs::path(home.path()) / ".kivo" / "sdk" / "users";
  fs::create_directories(users);
  { std::ofstream(users / "registry.toml") << "[[[ broken\n"; }

  ScopedCapture cap(Level::Debug);
  ScriptedHand* hand = nullptr;
  auto dev = KivoDevice::create(
      testing::hand_client(hand, {}, "HANDSN0002"),
      hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points));
  EXPECT_EQ(
      cap->count_containing(Level::Error, kLogTarget, ". Param persistence is disabled until user switch succeeds."),
      1u);
  EXPECT_FALSE(dev->param_store()->bound_user_id().ok());
  ASSERT_TRUE(dev->set<double>("algorithms.tactile_binary.sensitivity", 1.5).ok());
  // Not even the directory is created, so neither making the handle nor the set tried to write
  // parameters.
  EXPECT_FALSE(fs::exists(fs::path(home.path()) / ".kivo" / "sdk" / "params"));
}

// ---- shadowing, classification, listings ------------------------------------------------------

TEST_F(DeviceHandleTest, ClassificationAndTopicList) {
  auto dev = open();
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->uses_virtual_pipeline("hand_pose"));  // no real resource
  EXPECT_FALSE(dev->uses_virtual_pipeline("tactile"));   // no virtual definition
  // The device's resource is subscribable and has the definition's schema 0x0105, so it stands in
  // for the virtual one.
  EXPECT_EQ(dev->classify_topic("imu_data/index"), TopicClass::RealTopic);
  EXPECT_EQ(dev->classify_topic("hand_pose"), TopicClass::VirtualTopic);
  EXPECT_EQ(dev->classify_topic("debug/internal"), TopicClass::InternalTopic);
  // Global definitions are not classified as topics of this device, yet "world/tf" does appear in
  // the topic list below. Code that decides by classify_topic() must not expect it to accept each
  // listed path.
  EXPECT_EQ(dev->classify_topic("world/tf"), TopicClass::UnknownTopic);
  EXPECT_EQ(dev->classify_topic("tf"), TopicClass::UnknownTopic);

  std::vector<std::string> topics;
  for (const auto& t : dev->list_topics()) topics.push_back(t.path);
  // The order is part of the expectation: the device's own topics in profile order, then the
  // virtual ones in the order they were added. "imu_data/index" appears once because its virtual
  // twin is replaced, "joint_command" is listed although it can only be published to, and the
  // internal definition is left out.
  EXPECT_EQ(topics, (std::vector<std::string>{"imu_data/index", "tactile", "any_stream", "joint_command", "hand_pose",
                                              "world/tf"}));
}

// A real resource of the device takes the place of a virtual definition of
// the same path only when it is subscribable and declares the virtual
// output's schema, which 0x0000 never is; the choice is logged either way.
struct ShadowCase {
  const char* name;
  std::optional<std::uint16_t> virtual_schema;  // a definition beside the fixture's
  const char* topic;
  bool uses_virtual;
  Level level;
  const char* text;    // after "[<serial>] "
  std::size_t listed;  // times the topic appears in the topic list
};

// Combines the fixture with the table of cases, so each case gets fresh hubs, a fresh home and its
// own emulator.
class Shadowing : public DeviceHandleTest, public ::testing::WithParamInterface<ShadowCase> {};

TEST_P(Shadowing, UsesTheRealResourceOnlyWhenItCanStandIn) {
  const auto& c = GetParam();
  // Tests whether a schema is given, not whether it is non-zero: the ZeroSchema case holds 0x0000
  // and still adds its definition. It has to happen before open().
  if (c.virtual_schema) add_spec(spec(c.topic, *c.virtual_schema, kSubscribe));
  auto dev = open();
  ASSERT_TRUE(dev);
  // Starts after open(), so the line checked below must come from asking about the topic and not
  // from the creation of the handle.
  ScopedCapture cap(Level::Debug);
  EXPECT_EQ(dev->uses_virtual_pipeline(c.topic), c.uses_virtual);
  EXPECT_TRUE(cap->contains(c.level, kLogTarget, fmt::format("[{}] {}", kSn, c.text)));
  EXPECT_EQ(dev->classify_topic(c.topic), c.uses_virtual ? TopicClass::VirtualTopic : TopicClass::RealTopic);
  std::size_t listed = 0;
  // Adds one for each entry with this path; a topic may be listed twice.
  for (const auto& t : dev->list_topics()) listed += t.path == c.topic;
  EXPECT_EQ(listed, c.listed);
}

// A path is listed twice when the device's stream and the virtual topic both remain, as with
// "tactile" (0x0100 against 0x0200) and "any_stream". "device_mode" is listed once although the
// virtual side wins, since the device's resource is a parameter and no topic.
INSTANTIATE_TEST_SUITE_P(
    DeviceHandleTest, Shadowing,
    ::testing::Values(
        ShadowCase{"SameSchema", std::nullopt, "imu_data/index", false, Level::Info,
                   "'imu_data/index' is provided by the device as a real resource; subscribing to it instead of the "
                   "virtual pipeline",
                   1},
        ShadowCase{"OtherSchema", 0x0200, "tactile", true, Level::Warn,
                   "device provides real resource 'tactile' but it cannot shadow the virtual definition "
                   "(can_sub=true, schema_id=0x0100, virtual output 0x0200); keeping virtual subscription",
                   2},
        ShadowCase{"ZeroSchema", 0x0000, "any_stream", true, Level::Warn,
                   "device provides real resource 'any_stream' but it cannot shadow the virtual definition "
                   "(can_sub=true, schema_id=0x0000, virtual output 0x0000); keeping virtual subscription",
                   2},
        ShadowCase{"NotSubscribable", 0x0001, "device_mode", true, Level::Warn,
                   "device provides real resource 'device_mode' but it cannot shadow the virtual definition "
                   "(can_sub=false, schema_id=0x0001, virtual output 0x0001); keeping virtual subscription",
                   1}),
    [](const ::testing::TestParamInfo<ShadowCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceHandleTest, ResolveResourcePath) {
  auto dev = open();
  ASSERT_TRUE(dev);
  // A leading slash and the choice between dots and slashes make no difference here, unlike typed
  // get and set, which refuse the leading slash. The summary carries the device's own spelling of
  // the path.
  for (const char* p : {"/sensor.gain", "sensor.gain", "sensor/gain", "/sensor/gain"}) {
    auto r = dev->resolve_resource_path(p);
    ASSERT_TRUE(std::holds_alternative<ResourceFound>(r)) << p;
    EXPECT_EQ(std::get<ResourceFound>(r).summary.path, "sensor/gain");
  }
  // An internal definition is told apart from an unknown path, so a caller can answer differently
  // for the two.
  EXPECT_TRUE(std::holds_alternative<ResourceInternalOnly>(dev->resolve_resource_path("debug.internal")));
  EXPECT_TRUE(std::holds_alternative<ResourceNotFound>(dev->resolve_resource_path("nothing.here")));
}

// GET, SET and EXECUTE refuse a path that names only a topic. The handle
// decides by lookup; the answer is the one its two lists give: no parameter
// of list_params() (get or set) under that path, a topic of list_topics().
// Both hubs: the subscription hub's lookup and the interface's default.
TEST_F(DeviceHandleTest, TopicOnlyPathsByLookupAreThoseOfTheLists) {
  add_spec(spec("calib/offset", 0x0015, kGet | kSet));              // a virtual parameter
  add_spec(spec("tactile", 0x0100, kGet | kSubscribe));             // hidden by the device's own tactile stream
  add_spec(spec("device_mode", 0x0001, kSubscribe));                // beside the device's parameter
  add_spec(spec("hidden/param", 0x0001, kGet, /*internal=*/true));  // never listed
  // Works the answer out again from the two public lists, as a check on the faster lookup. It
  // drops one leading slash, turns dots into slashes and compares with the listed paths.
  const auto from_lists = [](const KivoDevice& dev, std::string_view path) {
    const auto bare = [](std::string_view p) { return p.starts_with('/') ? p.substr(1) : p; };
    std::string wanted(bare(path));
    std::replace(wanted.begin(), wanted.end(), '.', '/');
    // Parameters are searched first because a match there settles the answer: "device_mode" is
    // both a parameter and a virtual topic, so it does not name only a topic.
    for (const auto& p : dev.list_params())
      if ((p.can_get || p.can_set) && bare(p.path) == wanted) return false;
    for (const auto& t : dev.list_topics())
      if (bare(t.path) == wanted) return true;
    return false;
  };
  struct Case {
    const char* path;
    bool only_topic;
  };
  // Some false answers have less obvious reasons. "reboot" can only be executed, so it is neither
  // a readable or settable parameter nor a topic; internal paths are in neither list; and
  // "//imu_data/index" still has a slash after one is dropped, so it matches nothing.
  const Case cases[] = {
      {"imu_data/index", true},
      {"imu_data.index", true},
      {"/imu_data/index", true},
      {"tactile", true},
      {"any_stream", true},
      {"joint_command", true},
      {"hand_pose", true},
      {"world/tf", true},
      {"sensor.gain", false},
      {"/sensor/gain", false},
      {"sensor/secret", false},
      {"device_mode", false},
      {"calib.offset", false},
      {"reboot", false},
      {"calibrate_now", false},
      {"debug/internal", false},
      {"hidden/param", false},
      {"nowhere", false},
      {"", false},
      {"//imu_data/index", false},
  };
  // The in-memory hub comes second because use_memory_hub() is not undone; open() makes a new
  // emulator and handle for each round.
  for (bool memory : {false, true}) {
    if (memory) use_memory_hub();
    auto dev = open();
    ASSERT_TRUE(dev);
    for (const auto& c : cases) {
      EXPECT_EQ(dev->names_only_a_topic(c.path), c.only_topic) << c.path << (memory ? " (memory hub)" : "");
      // Compares with the lists as well as with the table above, so a change that moves a path in
      // one of the lists but not in the lookup is noticed.
      EXPECT_EQ(dev->names_only_a_topic(c.path), from_lists(*dev, c.path)) << c.path;
    }
  }
}

// ---- parameters -------------------------------------------------------------------------------

TEST_F(DeviceHandleTest, TypedGetAndSetOfDeviceParamsWriteTheParamLog) {
  auto dev = open();
  ASSERT_TRUE(dev);
  // The capture starts once the handle exists, so lines written during its creation do not mix
  // with the parameter log.
  ScopedCapture cap(Level::Info);
  auto gain = dev->get<std::string>("sensor.gain");
  ASSERT_TRUE(gain.ok()) << gain.error().to_string();
  EXPECT_EQ(*gain, "high");
  ASSERT_TRUE(dev->set<std::string>("sensor.gain", "low").ok());
  // Read back from the device rather than trusted from the set, so the new value must have reached
  // the emulator.
  EXPECT_EQ(*dev->get<std::string>("sensor.gain"), "low");
  auto mode = dev->get<std::uint8_t>("device_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(*mode, 3);
  // sensor.gain is not a key whose value is shown.
  EXPECT_TRUE(cap->contains(Level::Info, kLogTarget, fmt::format("[{}] GET sensor.gain -> ok", kSn)));
  EXPECT_TRUE(cap->contains(Level::Info, kLogTarget, fmt::format("[{}] SET sensor.gain -> ok", kSn)));
}

TEST_F(DeviceHandleTest, RefusalsBeforeTheDeviceCallWriteTheirOneParamLogLine) {
  auto dev = open();
  ASSERT_TRUE(dev);
  ScopedCapture cap(Level::Info);
  struct Case {
    // get and set return different types, so each get is mapped to Unit and all cases fit one
    // signature.
    std::function<kivo::Result<kivo::Unit, SdkError>()> run;
    SdkError expected;
    std::string line;  // up to the error's text
  };
  // "sensor/secret" can only be set and "calibrate_now" only read, so each is refused for the
  // opposite call. "rate.imu_native" is not in this profile, so setting it ends as PathNotFound
  // before any gear handling. The log repeats the path in the spelling the caller used, even when
  // that spelling is the error.
  const Case cases[] = {
      {[&] { return dev->get<std::string>("sensor.secret").map([](auto&&) { return kivo::Unit{}; }); },
       SdkError::AccessDenied{"sensor.secret", "GET"}, "GET sensor.secret -> err: "},
      {[&] { return dev->set<std::string>("calibrate_now", "x"); }, SdkError::AccessDenied{"calibrate_now", "SET"},
       "SET calibrate_now -> err: "},
      {[&] { return dev->get<std::string>("/sensor/gain").map([](auto&&) { return kivo::Unit{}; }); },
       SdkError::InvalidPathFormat{"/sensor/gain",
                                   "param path must not start with '/'. Use '.' to separate node levels, e.g., "
                                   "'sensor.gain' instead of '/sensor/gain'."},
       "GET /sensor/gain -> err: "},
      {[&] { return dev->get<std::string>("rate.imu_native").map([](auto&&) { return kivo::Unit{}; }); },
       SdkError::PathNotFound{"rate.imu_native"}, "GET rate.imu_native -> err: "},
      {[&] { return dev->set<std::uint16_t>("rate.imu_native", 100); }, SdkError::PathNotFound{"rate.imu_native"},
       "SET rate.imu_native -> err: "},
      // The default SDK user: refused before anything is stored; the key's value is shown.
      {[&] { return dev->set<std::string>("calibration.hand_model_path", "/x.urdf"); },
       SdkError::UnsupportedOperation{""}, "SET calibration.hand_model_path = \"/x.urdf\" -> err: "},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().name(), c.expected.name());
    // The expected UnsupportedOperation in the table has no text, so for that case the name alone
    // is compared.
    if (!c.expected.is<SdkError::UnsupportedOperation>()) {
      EXPECT_EQ(r.error(), c.expected) << r.error().to_string();
    }
    const std::string line = fmt::format("[{}] {}{}", kSn, c.line, r.error().to_string());
    EXPECT_EQ(cap->count_containing(Level::Info, kLogTarget, line), 1u) << line;
  }
  // Each parameter-log line holds " -> " once, so a total equal to the number of cases means that
  // no refusal wrote a second line.
  EXPECT_EQ(cap->count_containing(Level::Info, kLogTarget, " -> "), std::size(cases));
}

TEST_F(DeviceHandleTest, DeviceErrorsAndSdkParamsAreLogged) {
  auto dev = open();
  ASSERT_TRUE(dev);
  ScopedCapture cap(Level::Info);
  // A text parameter read as u8.
  auto wrong = dev->get<std::uint8_t>("sensor.gain");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().name(), "SchemaMismatch");
  EXPECT_EQ(cap->count_containing(Level::Info, kLogTarget, fmt::format("[{}] GET sensor.gain -> err: ", kSn)), 1u);

  // A parameter the SDK knows but that has no value gives ParamNotSet, while a path known to
  // neither the SDK nor the device gives PathNotFound.
  auto unset = dev->get<std::string>("calibration.hand_model_path");
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().name(), "ParamNotSet");
  EXPECT_EQ(
      cap->count_containing(Level::Info, kLogTarget, fmt::format("[{}] GET calibration.hand_model_path -> err: ", kSn)),
      1u);
  auto unknown = dev->get<std::string>("no.such.param");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().name(), "PathNotFound");
}

TEST_F(DeviceHandleTest, DeprecatedParamWarnsAndGoesOn) {
  auto dev = open();
  ASSERT_TRUE(dev);
  ScopedCapture cap(Level::Info);
  // The deprecated key is still looked up after the warning. It has no value here, so the call
  // fails in the ordinary way and writes its normal GET line too.
  auto r = dev->get<std::string>("calibration.tip_offsets");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(cap->count_containing(Level::Warn, kLogTarget,
                                  fmt::format("[{}] Param 'calibration.tip_offsets' is deprecated and no longer "
                                              "consumed by SDK; use 'calibration.hand_model_path' instead",
                                              kSn)),
            1u);
  EXPECT_EQ(cap->count_containing(Level::Info, kLogTarget, "GET calibration.tip_offsets -> err: "), 1u);
}

TEST_F(DeviceHandleTest, HandModelPathChecks) {
  auto dev = open();
  ASSERT_TRUE(dev);
  // The default SDK user refuses first, whatever the path.
  for (const char* p : {"   ", "/no/such/file.urdf"}) {
    auto r = dev->set_hand_model_path(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().name(), "UnsupportedOperation");
    EXPECT_NE(r.error().to_string().find("the default SDK user does not support a custom hand_model_path"),
              std::string::npos);
  }
  // A named user: blanks and missing files fail with their own texts.
  dev->param_store()->rebind_user("alice", toml::table{});
  // Surrounding blanks are trimmed first, so spaces and a tab count as empty.
  auto blank = dev->set_hand_model_path(" \t ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), SdkError(SdkError::InvalidConfig{"hand_model_path cannot be empty"}));
  // The message shows the path without the blanks around it, so the trimmed form is what gets
  // checked.
  auto missing = dev->set_hand_model_path(" /no/such/file.urdf ");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), SdkError(SdkError::InvalidConfig{
                                 "hand_model_path is not readable (/no/such/file.urdf): No such file or directory"}));
  // A FIFO or a device is refused at once, never opened and waited on.
  for (const auto& c : testing::kSpecialFiles) {
    SCOPED_TRACE(c.name);
    const auto at =
        home_.path() / "models" / (std::string(c.kind == testing::SpecialFile::Fifo ? "fifo" : "zero") + ".urdf");
    ASSERT_NO_FATAL_FAILURE(testing::place_special_file(c.kind, at));
    // Opening a FIFO for reading can block until a writer appears, so the call runs under a time
    // limit and a hang becomes a failed assertion instead of a stuck test run. The path is
    // captured by value, which keeps the call independent of the loop variable.
    const auto done = testing::call_within([&dev, at] { return dev->set_hand_model_path(at.string()); }, 10s);
    ASSERT_TRUE(done.has_value()) << "blocked on the special file";
    // Much tighter than the 10 s limit: the refusal has to be immediate, not merely finish in the
    // end.
    EXPECT_LT(done->took, 100ms);
    ASSERT_FALSE(done->value.ok());
    EXPECT_EQ(done->value.error(), SdkError(SdkError::InvalidConfig{"hand_model_path is not readable (" + at.string() +
                                                                    "): not a regular file"}));
  }
}

TEST_F(DeviceHandleTest, DisconnectedDeviceRefusesTypedAccessEvenForSdkParams) {
  ScriptedHand* hand = nullptr;
  // hand_client points `hand` at the scripted driver, which the test then uses to break the link.
  // No emulator takes part.
  auto dev = KivoDevice::create(testing::hand_client(hand, {}), hub_);
  // Disconnecting comes after creation, so the handle is complete and registered, and the refusals
  // below come from its own check of the link.
  hand->set_connected(false);
  ScopedCapture cap(Level::Info);
  // This value would come from the SDK's store and not from the device, yet the link is checked
  // first: the answer is Disconnected, not ParamNotSet.
  auto r = dev->get<std::string>("calibration.hand_model_path");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SdkError(SdkError::Disconnected{}));
  auto s = dev->set<double>("algorithms.tactile_binary.sensitivity", 1.0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), SdkError(SdkError::Disconnected{}));
  // Each refusal writes its parameter-log line.
  const std::string sn = dev->serial_number();
  const std::string why = SdkError(SdkError::Disconnected{}).to_string();
  EXPECT_EQ(cap->count_containing(Level::Info, kLogTarget,
                                  fmt::format("[{}] GET calibration.hand_model_path -> err: {}", sn, why)),
            1u);
  // This key is one whose value is shown, so the line has "= 1.0" before the arrow. The set of
  // "sensor.gain" in the earlier tests leaves the value out.
  EXPECT_EQ(
      cap->count_containing(Level::Info, kLogTarget,
                            fmt::format("[{}] SET algorithms.tactile_binary.sensitivity = 1.0 -> err: {}", sn, why)),
      1u);
}

TEST_F(DeviceHandleTest, RawSetLoggedAndRawGet) {
  auto dev = open();
  ASSERT_TRUE(dev);
  ScopedCapture cap(Level::Info);
  // The raw calls take bytes that are already encoded, so the text is encoded in Postcard form
  // first, as the typed set would otherwise do for the caller.
  auto bytes = kivo_client::stream::encode_payload<std::string>("mid", kivo_client::DataFormat::Postcard);
  ASSERT_TRUE(bytes.ok());
  ASSERT_TRUE(dev->set_raw("sensor.gain", *bytes).ok());
  // Must be checked before the calls below: set_raw writes no line at this level, and
  // set_raw_logged does.
  EXPECT_EQ(cap->lines().size(), 0u);
  auto got = dev->get_raw("sensor.gain");
  ASSERT_TRUE(got.ok());
  // get_raw gives back the same encoded bytes, with no conversion on the way.
  EXPECT_EQ(*got, *bytes);
  ASSERT_TRUE(dev->set_raw_logged("sensor.gain", *bytes).ok());
  EXPECT_TRUE(cap->contains(Level::Info, kLogTarget, fmt::format("[{}] SET sensor.gain -> ok", kSn)));
  auto missing = dev->set_raw_logged("no.where", *bytes);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), SdkError(SdkError::PathNotFound{"no.where"}));
  EXPECT_TRUE(
      cap->contains(Level::Info, kLogTarget, fmt::format("[{}] SET no.where -> err: Path not found: no.where", kSn)));
}

// ---- actions ----------------------------------------------------------------------------------

TEST_F(DeviceHandleTest, RebootSendsOneSetOfTrue) {
  auto dev = open();
  ASSERT_TRUE(dev);
  ScopedCapture cap(Level::Info);
  // Counted before the call, so the test depends on the difference and not on the emulator
  // starting at zero.
  const auto before = emu_.sim->executions().size();
  ASSERT_TRUE(dev->execute("reboot").ok());
  // The emulator runs on its own side of a UDP link, so its record of the execution is waited for
  // instead of being read straight after the call.
  ASSERT_TRUE(
      kivo_testing::wait_until([&] { return emu_.sim->executions().size() > before; }, std::chrono::seconds(10)));
  const auto runs = emu_.sim->executions();
  ASSERT_EQ(runs.size(), before + 1);
  EXPECT_EQ(runs.back().path, "reboot");
  // The single byte 1 is the encoded "true" that triggers the action.
  EXPECT_EQ(runs.back().value, (std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(cap->contains(Level::Info, kLogTarget, fmt::format("[{}] EXECUTE reboot", kSn)));
  // Although it travels as a set of a value, an action is logged as EXECUTE and leaves no SET
  // line.
  EXPECT_EQ(cap->count_containing(Level::Info, kLogTarget, " SET "), 0u);
}

TEST_F(DeviceHandleTest, ActionErrors) {
  auto dev = open();
  ASSERT_TRUE(dev);
  ScopedCapture cap(Level::Info);
  struct Case {
    std::string name;
    SdkError expected;
  };
  // Action names follow the topic path rule, so "/reboot" gets the topic text and not the one for
  // parameters. "calibrate_now" has the same schema as "reboot" but only the get right, so what
  // makes a resource an action is its access and not its schema.
  const Case cases[] = {
      {"/reboot", SdkError::InvalidPathFormat{"/reboot",
                                              "topic path must not start with '/'. Use 'sensor/tactile_matrix' "
                                              "instead of '/sensor/tactile_matrix'."}},
      {"selfdestruct", SdkError::PathNotFound{"selfdestruct"}},
      {"calibrate_now", SdkError::AccessDenied{"calibrate_now", "ACTION"}},
  };
  for (const auto& c : cases) {
    auto r = dev->execute(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected);
    // The line is expected for refused actions as well, including the malformed name, so it must
    // not depend on the outcome.
    EXPECT_TRUE(cap->contains(Level::Info, kLogTarget, fmt::format("[{}] EXECUTE {}", kSn, c.name)));
  }
}

// ---- subscriptions and publishers --------------------------------------------------------------

TEST_F(DeviceHandleTest, SubscriptionsGoToRealOrVirtualAndReleaseOnce) {
  // Publishing into a virtual topic and counting releases both need the in-memory hub.
  use_memory_hub();
  auto dev = open();
  ASSERT_TRUE(dev);
  ScopedCapture cap(Level::Info);
  {
    auto real = dev->subscribe_untyped("imu_data/index");
    ASSERT_TRUE(real.ok()) << real.error().to_string();
    EXPECT_EQ(memory_->stream_is_virtual(kSn, "imu_data/index"), false);
    auto virt = dev->subscribe_untyped("hand_pose");
    ASSERT_TRUE(virt.ok());
    EXPECT_EQ(memory_->stream_is_virtual(kSn, "hand_pose"), true);
    // "hand_pose" has no real source on this device, so the test plays the producer itself.
    ASSERT_TRUE(memory_->publish(kSn, "hand_pose", {1, 2, 3}));
    auto got = virt->try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(**got, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(memory_->refs(kSn, "imu_data/index"), 1);
    real->close();
    // A second close must do nothing. If it released again, the hub's count would be wrong for
    // other subscribers of the topic.
    real->close();
    EXPECT_EQ(memory_->refs(kSn, "imu_data/index"), 0);
  }
  // This one was not closed; leaving the block destroyed the handle, and the destructor gave the
  // reference back.
  EXPECT_EQ(memory_->refs(kSn, "hand_pose"), 0);
  std::size_t releases = 0;
  for (const auto& c : memory_->calls()) releases += c.rfind("release ", 0) == 0;
  // One release for each of the two subscriptions: the double close and the destruction after a
  // close add none.
  EXPECT_EQ(releases, 2u);
  EXPECT_TRUE(cap->contains(Level::Info, kLogTarget, fmt::format("[{}] SUBSCRIBE UNTYPED imu_data/index", kSn)));
}

// The typed handle is the hub's: a real topic after the capability's schema,
// a virtual one through the hub's typed entry (the schema of T and the
// subscribe right). A lag is counted, warned and skipped; a closed handle
// says StreamClosed.
TEST_F(DeviceHandleTest, TypedSubscriptionChecksSchema) {
  // Neither path exists on the device, so both stay virtual. They share the schema of std::string
  // and differ in access, which separates the check of rights from the check of type.
  add_spec(spec("status_text", 0x000C, kSubscribe));
  add_spec(spec("status_get_only", 0x000C, kGet));
  use_memory_hub();
  auto dev = open();
  ASSERT_TRUE(dev);
  ScopedCapture cap(Level::Info);
  auto any = dev->subscribe<std::string>("any_stream");  // schema 0 takes any type
  EXPECT_TRUE(any.ok());
  // "tactile" can be subscribed to without a type, so the failure that follows is due to the type
  // alone: 0x0C is the schema of std::string, 0x0100 the one the device declares.
  auto untyped = dev->subscribe_untyped("tactile");
  EXPECT_TRUE(untyped.ok());
  auto typed = dev->subscribe<std::string>("tactile");
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error(), SdkError(SdkError::SchemaMismatch{0x0C, 0x0100, "tactile"}));
  EXPECT_TRUE(cap->contains(Level::Info, kLogTarget, fmt::format("[{}] SUBSCRIBE tactile", kSn)));

  // Here the refusal comes from the hub, so it is an Internal error with the hub's text and not
  // the SchemaMismatch that a real topic gives.
  auto wrong_type = dev->subscribe<std::string>("hand_pose");  // virtual, of another schema
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_TRUE(wrong_type.error().to_string().starts_with("Internal error: Type mismatch for 'hand_pose': expected "))
      << wrong_type.error().to_string();
  auto not_subscribable = dev->subscribe<std::string>("status_get_only");
  ASSERT_FALSE(not_subscribable.ok());
  EXPECT_EQ(not_subscribable.error(),
            SdkError(SdkError::Internal{"Virtual resource 'status_get_only' is not subscribable"}));

  auto typed_ok = dev->subscribe<std::string>("status_text");
  ASSERT_TRUE(typed_ok.ok()) << typed_ok.error().to_string();
  // Six more messages than the channel holds: the oldest six are skipped.
  for (int i = 0; i < 1030; ++i) {
    auto text =
        kivo_client::stream::encode_payload<std::string>(fmt::format("m{}", i), kivo_client::DataFormat::Postcard);
    ASSERT_TRUE(memory_->publish(kSn, "status_text", *text));
  }
  // Opened after publishing, so the lag warning must be written by the receive below.
  ScopedCapture warnings(Level::Warn);
  // One call both notices the lag and returns the next message; the caller does not see the lag as
  // an error.
  auto got = typed_ok->try_recv();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, "m6");
  EXPECT_TRUE(
      warnings->contains(Level::Warn, hub::kSubscriptionLogTarget, "Subscription for 'status_text' lagged 6 messages"));
  typed_ok->close();
  EXPECT_EQ(typed_ok->try_recv().error(), SdkError(SdkError::StreamClosed{}));
  // close() also gave the reference back, not just the receiver.
  EXPECT_EQ(memory_->refs(kSn, "status_text"), 0);
}

TEST_F(DeviceHandleTest, SubscriptionAndPublisherErrors) {
  auto dev = open();
  ASSERT_TRUE(dev);
  struct Case {
    std::function<kivo::Result<kivo::Unit, SdkError>()> run;
    SdkError expected;
  };
  const auto unit = [](auto&&) { return kivo::Unit{}; };
  // The wrong direction is AccessDenied with the right that is missing: "joint_command" can only
  // be published to and "tactile" only subscribed to. Unknown paths are PathNotFound for both
  // calls.
  const Case cases[] = {
      {[&] { return dev->subscribe_untyped("nothing").map(unit); }, SdkError::PathNotFound{"nothing"}},
      {[&] { return dev->subscribe_untyped("joint_command").map(unit); },
       SdkError::AccessDenied{"joint_command", "SUB"}},
      {[&] { return dev->open_publisher("tactile").map(unit); }, SdkError::AccessDenied{"tactile", "PUB"}},
      {[&] { return dev->open_publisher("nothing").map(unit); }, SdkError::PathNotFound{"nothing"}},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected) << r.error().to_string();
  }
  // The path rule applies before any lookup, so an empty path is not reported as PathNotFound.
  EXPECT_EQ(dev->subscribe_untyped("").error().name(), "InvalidPathFormat");
}

TEST_F(DeviceHandleTest, NativeHandOnlyForThatDriverType) {
  ScriptedHand* hand = nullptr;
  auto dev = KivoDevice::create(testing::hand_client(hand, {}), hub_);
  // Gives the driver object itself, not a copy: it is the same pointer that hand_client handed
  // out. For a type that is not the driver's, the answer is null.
  EXPECT_EQ(dev->native_hand<ScriptedHand>(), hand);
  EXPECT_EQ(dev->native_hand<MemoryHub>(), nullptr);
  auto emulated = open();
  ASSERT_TRUE(emulated);
  EXPECT_EQ(emulated->native_hand<ScriptedHand>(), nullptr);
}

TEST_F(DeviceHandleTest, DisconnectedDeviceRefusesSubscriptions) {
  ScriptedHand* hand = nullptr;
  // The entry grants the subscribe right, so neither a missing path nor missing access could
  // explain the refusal; the broken link is what remains.
  auto dev = KivoDevice::create(testing::hand_client(hand, {testing::entry("s", kSubscribe)}), hub_);
  hand->set_connected(false);
  auto r = dev->subscribe_untyped("s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SdkError(SdkError::Disconnected{}));
}

// ---- subscriptions through the hub, against the emulator ---------------------------------------

std::size_t device_streams(const kivo_devsim::Device& sim, std::string_view path) {
  std::size_t n = 0;
  for (const auto& st : sim.streams()) n += st.path == path && !st.publish;
  return n;
}

// Receives until `n` messages came (or the time limit passed).
std::size_t drain(UntypedSubscription& sub, std::size_t n) {
  std::size_t got = 0;
  kivo_testing::wait_until([&] {
    while (sub.try_recv().ok()) ++got;
    return got >= n;
  });
  return got;
}

TEST_F(DeviceHandleTest, SubscribersOfATopicShareOneDeviceStream) {
  auto dev = open();
  ASSERT_TRUE(dev);
  auto a = dev->subscribe_untyped("tactile");
  auto b = dev->subscribe_untyped("tactile");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->stream_id(), b->stream_id());
  // Two handles, one entry at the hub: the second subscribe raised the count instead of opening
  // another stream.
  EXPECT_EQ(real_->real_subscription(kSn, "tactile")->ref_count, 2u);
  // Subscribing returns before the emulator is sure to have the stream, so the burst has to wait
  // for it or its messages could be lost.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return device_streams(*emu_.sim, "tactile") == 1; }));
  ASSERT_TRUE(emu_.sim->burst("tactile", 5).ok());
  // Both handles must get all five messages: the shared stream is copied to each receiver, not
  // split between them.
  EXPECT_EQ(drain(*a, 5), 5u);
  EXPECT_EQ(drain(*b, 5), 5u);
  EXPECT_EQ(device_streams(*emu_.sim, "tactile"), 1u);

  // Closing one of two handles lowers the count to 1 and must leave the stream running for the
  // other.
  a->close();
  EXPECT_EQ(real_->real_subscription(kSn, "tactile")->ref_count, 1u);
  b->close();
  EXPECT_FALSE(real_->real_subscription(kSn, "tactile"));
  // The last release cancels the device stream.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return device_streams(*emu_.sim, "tactile") == 0; }));
}

TEST_F(DeviceHandleTest, UnregisteredDeviceDisconnectsHandlesWithPendingMessages) {
  auto dev = open();
  ASSERT_TRUE(dev);
  auto a = dev->subscribe_untyped("tactile");
  auto b = dev->subscribe_untyped("tactile");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(kivo_testing::wait_until([&] { return device_streams(*emu_.sim, "tactile") == 1; }));
  ASSERT_TRUE(emu_.sim->burst("tactile", 3).ok());
  // Once b has its three, the same three wait in a's receiver.
  ASSERT_EQ(drain(*b, 3), 3u);
  // Unregistering takes effect at once for handles that are still open. The three waiting messages
  // are not handed out first; the next receive on a already reports Disconnected.
  real_->unregister_device(kSn);
  auto got = a->try_recv();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is<kivo_client::client_error::Disconnected>()) << got.error().to_string();
  EXPECT_FALSE(real_->real_subscription(kSn, "tactile"));
}

// ---- gear confirmation ------------------------------------------------------------------------

// A glove with an "imu" stream at a native 100 Hz and its gear parameter.
constexpr const char* kGearProfile = R"({
  "name": "gear", "serial_number": "GEAR000000000001", "model": "gear test", "device_type": 1,
  "device_class": 1, "firmware": "1.0.0",
  "nodes": [{"id": 0, "path": ""}],
  "resources": [
    {"path": "rate/capabilities", "access": ["get"], "schema_id": "0x0223"},
    {"path": "rate/request", "access": ["set"], "schema_id": "0x0224"},
    {"path": "rate/imu_native", "access": ["get", "set"], "schema_id": "0x0002", "value": 100},
    {"path": "imu", "access": ["sub"], "schema_id": "0x0000", "stream": {"rate_hz": 100, "payload_size": 8, "pattern": "counter"}}
  ]})";
// Has to equal the serial_number in kGearProfile, for the log lines and for the rates preset at
// the in-memory hub.
constexpr const char* kGearSn = "GEAR000000000001";

TEST_F(DeviceHandleTest, ConfirmedGearReappliesHubRateWithoutWarning) {
  use_memory_hub();
  auto dev = open(kGearProfile);
  ASSERT_TRUE(dev);
  // Tells the hub that "imu" runs at a requested 50 Hz. Changing the native rate makes the handle
  // ask for this rate and apply it again, so it must be in place before the set.
  memory_->preset_rate(kGearSn, "imu", 50);
  ScopedCapture cap(Level::Info);
  // The device already reports 100, so the requested gear is confirmed and no warning is due.
  ASSERT_TRUE(dev->set<std::uint16_t>("rate.imu_native", 100).ok());
  EXPECT_TRUE(cap->contains(Level::Info, kLogTarget, fmt::format("[{}] SET rate.imu_native -> ok", kGearSn)));
  // The empty text matches any message, so this rules out every warning of the handle.
  EXPECT_EQ(cap->count_containing(Level::Warn, kLogTarget, ""), 0u);
  // What is applied again is the stream's own 50 Hz, not the 100 Hz of the gear, and it happens
  // once.
  EXPECT_EQ(memory_->rate_calls(), (std::vector<std::pair<std::string, std::uint16_t>>{{"imu", 50}}));
}

TEST_F(DeviceHandleTest, UnconfirmedGearWarnsOnceThenReapplies) {
  use_memory_hub();
  auto dev = open(kGearProfile);
  ASSERT_TRUE(dev);
  memory_->preset_rate(kGearSn, "imu", 25);
  ScopedCapture cap(Level::Info);
  const auto start = std::chrono::steady_clock::now();
  // The emulator goes on reporting 100 after this set, so 400 is not confirmed. The set still
  // succeeds: the missing confirmation is a warning and not an error.
  ASSERT_TRUE(dev->set<std::uint16_t>("rate.imu_native", 400).ok());
  // The handle must use up its whole 60 ms waiting for the gear before it gives up, so a shorter
  // call means that it did not wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(cap->count_containing(Level::Warn, kLogTarget, ""), 1u);
  EXPECT_TRUE(cap->contains(Level::Warn, kLogTarget,
                            fmt::format("[{}] gear 400 Hz not applied within 60ms (device still reports Some(100)); "
                                        "re-applying the stream rate anyway",
                                        kGearSn)));
  // The earlier 25 Hz is applied even though the gear was not confirmed; otherwise the stream
  // would be left without the rate its subscriber asked for.
  EXPECT_EQ(memory_->rate_calls(), (std::vector<std::pair<std::string, std::uint16_t>>{{"imu", 25}}));
}

TEST_F(DeviceHandleTest, GearReapplyWithoutRateOrWithFailingHub) {
  use_memory_hub();
  auto dev = open(kGearProfile);
  ASSERT_TRUE(dev);
  // Debug level, because a stream the hub does not know is reported below Info.
  ScopedCapture cap(Level::Debug);
  // No stream of "imu" at the hub: a debug line, nothing re-applied.
  ASSERT_TRUE(dev->set<std::uint16_t>("rate.imu_native", 100).ok());
  EXPECT_EQ(cap->count_containing(Level::Debug, kLogTarget,
                                  fmt::format("[{}] no stream rate to re-apply on 'imu': ", kGearSn)),
            1u);
  // A stream without a requested rate: nothing.
  memory_->preset_rate(kGearSn, "imu", std::nullopt);
  // The hub now knows the stream but holds no rate for it, so there is nothing to restore and no
  // rate call is made.
  ASSERT_TRUE(dev->set<std::uint16_t>("rate.imu_native", 100).ok());
  EXPECT_TRUE(memory_->rate_calls().empty());
  // A failing re-apply leaves the SET successful.
  memory_->preset_rate(kGearSn, "imu", 10);
  // Makes the hub's rate call fail from here on, while the set of the gear on the device still
  // works.
  memory_->fail_set_rate(SdkError::StreamClosed{});
  ASSERT_TRUE(dev->set<std::uint16_t>("rate.imu_native", 100).ok());
  EXPECT_TRUE(
      cap->contains(Level::Warn, kLogTarget,
                    fmt::format("[{}] native rate changed but re-applying 10 Hz on 'imu' failed: Stream closed; "
                                "the gear is in effect, the decimation is not",
                                kGearSn)));
}

TEST_F(DeviceHandleTest, ExecuteContextStartsEmptyAndSharesItsToken) {
  ScriptedHand* hand = nullptr;
  auto dev = KivoDevice::create(testing::hand_client(hand, {}), hub_);
  // No operation is run here: the test checks just the state a context has when it is handed over.
  auto ctx = ExecuteContext::create(dev, "calibrate");
  EXPECT_EQ(ctx.operation, "calibrate");
  EXPECT_EQ(ctx.device, dev);
  EXPECT_TRUE(ctx.params.empty());
  EXPECT_FALSE(ctx.progress);
  // The token is taken before the cancel and shares its state with the context, so cancelling it
  // from outside is seen through ctx.cancel.
  auto token = ctx.cancel_token();
  EXPECT_FALSE(ctx.cancel.is_cancelled());
  token.cancel();
  EXPECT_TRUE(ctx.cancel.is_cancelled());
  // A second context for the same device and operation has its own token, so cancelling one run
  // does not affect the next.
  EXPECT_FALSE(ExecuteContext::create(dev, "calibrate").cancel.is_cancelled());
}

}  // namespace
}  // namespace kivo_sdk::device
