// The connect and device families against the device emulator (glove
// profile) on loopback, through the process's SDK manager as a host reaches
// it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device/emulator.hpp"
#include "device/handle.hpp"
#include "kivo_client/backend/device_backend.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk_c::testing {
namespace {

namespace msg = kivo_core::proto::msg;
using Bytes = std::vector<std::uint8_t>;
using kivo_testing::wait_until;

constexpr const char* kGloveSn = "GLV0000000000001";

// Requests the emulator received: GET and SET (an action is a SET).
std::size_t requests(const kivo_devsim::Device& sim) {
  return sim.count(kivo_devsim::is_rx(msg::kGet)) + sim.count(kivo_devsim::is_rx(msg::kSet));
}

// Refused connects: each fails before any traffic, so the emulator whose
// address every row names receives nothing at all, and out_dev stays as it was.
TEST(KivoConnectOnEmulator, RefusalsSendNothing) {
  auto sim = start_glove();
  ASSERT_TRUE(sim);
  const std::string address = sim->udp_endpoint();
  KivoConnectOptions fast_sync = loopback_options();
  fast_sync.auto_time_sync = true;
  fast_sync.auto_time_sync_interval_ms = 50;
  KivoConnectOptions zero_sync = fast_sync;
  zero_sync.auto_time_sync_interval_ms = 0;
  const KivoConnectOptions plain = loopback_options();
  struct Case {
    uint8_t kind;
    const char* value;
    const char* alias;
    const KivoConnectOptions* options;
    int32_t status;
    std::string message;
  };
  const Case cases[] = {
      {2, address.c_str(), "emu", &plain, KIVO_ERR_INVALID_ARG,
       "kivo_connect: invalid KivoConnectTarget.kind = 2 (expected 0=SN or 1=Addr)"},
      {2, nullptr, "emu", &plain, KIVO_ERR_INVALID_ARG, "null string pointer"},
      {1, address.c_str(), nullptr, &plain, KIVO_ERR_INVALID_ARG, "kivo_connect: alias_or_null must not be NULL"},
      {1, address.c_str(), "\xC3(", &plain, KIVO_ERR_INVALID_ARG,
       "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0"},
      {1, address.c_str(), "", &plain, KIVO_ERR_INTERNAL, "Invalid device name '': device name cannot be empty"},
      {1, address.c_str(), "left.glove", &plain, KIVO_ERR_INTERNAL,
       "Invalid device name 'left.glove': device name cannot contain '.' character"},
      {1, address.c_str(), "left/glove", &plain, KIVO_ERR_INTERNAL,
       "Invalid device name 'left/glove': device name cannot contain '/' character"},
      {1, address.c_str(), "emu", &fast_sync, KIVO_ERR_INTERNAL,
       "Invalid configuration: auto_time_sync_interval must be >= 100ms"},
      {1, address.c_str(), "emu", &zero_sync, KIVO_ERR_INTERNAL,
       "Invalid configuration: auto_time_sync_interval cannot be zero; use None to disable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const KivoConnectTarget target{c.kind, c.value};
    auto* const untouched = reinterpret_cast<KivoDevice*>(0x1);
    KivoDevice* dev = untouched;
    EXPECT_EQ(kivo_connect(&target, c.alias, c.options, &dev), c.status);
    EXPECT_EQ(last_error_text(), c.message);
    EXPECT_EQ(dev, untouched);
  }
  EXPECT_EQ(sim->stats().rx_frames + sim->stats().rx_rejected, 0u);
  EXPECT_TRUE(sim->frames().empty());
}

// Options the SDK would otherwise read beyond its limits: the per-attempt time
// and the retries are capped at 65535, and a time sync turned off ignores a
// bad interval.
TEST(KivoConnectOnEmulator, LargeTimeoutsAreCappedAndAnOffSyncIgnoresItsInterval) {
  auto sim = start_glove();
  ASSERT_TRUE(sim);
  const std::string address = sim->udp_endpoint();
  KivoConnectOptions o = loopback_options();
  o.request_timeout_ms = 100000;
  o.request_retries = 70000;
  o.auto_time_sync = false;
  o.auto_time_sync_interval_ms = 50;
  const KivoConnectTarget target{1, address.c_str()};
  KivoDevice* dev = nullptr;
  ASSERT_EQ(kivo_connect(&target, "capped", &o, &dev), KIVO_OK) << last_error_text();
  EXPECT_TRUE(kivo_dev_is_connected(dev));
  // The link runs with the caps, not with the values cut to 16 bits
  // (34464 ms and 4464 retries).
  const auto* native = dev->object->client()->backend().native();
  ASSERT_NE(native, nullptr);
  const kivo_client::device::ConnectOptions link = native->read()->options();
  EXPECT_EQ(link.per_attempt_timeout_ms(), 65535u);
  EXPECT_EQ(link.max_retries, 65535u);
  EXPECT_FALSE(link.auto_time_sync_interval.has_value());
  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << last_error_text();
  kivo_dev_release(dev);
}

class DeviceOnEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_glove();
    ASSERT_TRUE(sim_);
    dev_ = connect_by_address(*sim_, alias_.c_str());
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    if (dev_ != nullptr) {
      if (kivo_dev_is_connected(dev_)) {
        EXPECT_EQ(kivo_dev_disconnect(dev_), KIVO_OK) << last_error_text();
      }
      kivo_dev_release(dev_);
    }
  }

  std::string text_of(int32_t (*getter)(const KivoDevice*, char*, size_t)) const {
    char buf[128];
    const int32_t n = getter(dev_, buf, sizeof buf);
    EXPECT_GE(n, 0) << last_error_text();
    return n >= 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  std::string alias_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::unique_ptr<kivo_devsim::Device> sim_;
  KivoDevice* dev_ = nullptr;
};

TEST_F(DeviceOnEmulator, Identity) {
  EXPECT_EQ(text_of(kivo_dev_device_name), alias_);
  EXPECT_EQ(text_of(kivo_dev_serial_number), kGloveSn);
  EXPECT_EQ(text_of(kivo_dev_model), "0x0001");  // the profile's device type
  EXPECT_EQ(kivo_dev_transport(dev_), 0);        // UDP
  EXPECT_TRUE(kivo_dev_is_connected(dev_));

  // The truncating copy: a zero length asks for the full length and writes
  // nothing; a short buffer gets a cut text.
  char buf[6] = "xxxxx";
  EXPECT_EQ(kivo_dev_serial_number(dev_, buf, 0), 16);
  EXPECT_STREQ(buf, "xxxxx");
  EXPECT_EQ(kivo_dev_serial_number(dev_, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "GLV00");
  EXPECT_EQ(kivo_dev_serial_number(dev_, nullptr, 4), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "dev_property_accessor: NULL buffer with non-zero len");
}

// GET hands back exactly the bytes the emulator holds, for dotted and slashed
// paths; the buffer is the caller's, freed with kivo_buffer_free.
TEST_F(DeviceOnEmulator, GetReturnsTheEmulatorsBytes) {
  for (const auto& [path, device_path] : std::map<std::string, std::string>{{"hw_version", "hw_version"},
                                                                            {"rate.imu_native", "rate/imu_native"},
                                                                            {"rate/imu_native", "rate/imu_native"}}) {
    SCOPED_TRACE(path);
    const auto expected = sim_->value(device_path);
    ASSERT_TRUE(expected.has_value());
    ASSERT_FALSE(expected->empty());
    uint8_t* data = nullptr;
    size_t len = 0;
    ASSERT_EQ(kivo_dev_get(dev_, path.c_str(), &data, &len), KIVO_OK) << last_error_text();
    EXPECT_EQ(Bytes(data, data + len), *expected);
    kivo_buffer_free(data, len);
  }

  uint8_t* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(kivo_dev_get(dev_, "no_such_param", &data, &len), KIVO_ERR_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
}

// A path that names a topic of the device (real or computed by the SDK, with
// or without a leading '/', dotted or slashed) and no parameter is refused by
// GET, SET and EXECUTE before anything goes to the device.
TEST_F(DeviceOnEmulator, TopicPathsAreRefusedWithoutTraffic) {
  const std::size_t before = requests(*sim_);
  const uint8_t one = 1;
  for (const char* path : {"imu_data/index", "/imu_data/index", "imu_data.index", "imu_raw/palm", "/tactile", "tf"}) {
    SCOPED_TRACE(path);
    const std::string message = std::string("Path not found: ") + path;
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(kivo_dev_get(dev_, path, &data, &len), KIVO_ERR_NOT_FOUND);
    EXPECT_EQ(last_error_text(), message);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(kivo_dev_set(dev_, path, &one, 1), KIVO_ERR_NOT_FOUND);
    EXPECT_EQ(last_error_text(), message);
    EXPECT_EQ(kivo_dev_execute(dev_, path), KIVO_ERR_NOT_FOUND);
    EXPECT_EQ(last_error_text(), message);
  }
  EXPECT_EQ(requests(*sim_), before);
}

// A parameter the SDK keeps for the user (listed after the device's own) is
// the SDK's, not the device's: with no value the raw GET answers "not set",
// a payload that is not one value of its type is refused, and nothing goes
// to the device.
TEST_F(DeviceOnEmulator, ParametersTheSdkKeepsAreServedWithoutTheDevice) {
  KivoParamInfo* params = nullptr;
  size_t n_params = 0;
  ASSERT_EQ(kivo_dev_list_params(dev_, &params, &n_params), KIVO_OK) << last_error_text();
  std::map<std::string, std::pair<int, int>> access;
  for (size_t i = 0; i < n_params; ++i) access[params[i].path] = {params[i].readable, params[i].writable};
  kivo_param_array_free(params, n_params);

  const std::size_t before = requests(*sim_);
  const uint8_t one = 1;
  for (const char* path : {"calibration.hand_model_path", "algorithms.tactile_binary.sensitivity"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(access[path], std::make_pair(1, 1));
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(kivo_dev_get(dev_, path, &data, &len), KIVO_ERR_NOT_FOUND);
    EXPECT_EQ(last_error_text(), std::string("Parameter not set: ") + path);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(kivo_dev_set(dev_, path, &one, 1), KIVO_ERR_PROTOCOL);
  }
  EXPECT_EQ(requests(*sim_), before);
}

TEST_F(DeviceOnEmulator, SetWritesTheBytesAndAnEmptyPayload) {
  const Bytes value = {7};
  ASSERT_EQ(kivo_dev_set(dev_, "device_mode", value.data(), value.size()), KIVO_OK) << last_error_text();
  EXPECT_EQ(sim_->value("device_mode"), value);

  const std::size_t sets = sim_->count(kivo_devsim::is_rx(msg::kSet));
  // The empty payload goes to the device, which cannot read a u8 from it.
  EXPECT_EQ(kivo_dev_set(dev_, "device_mode", nullptr, 0), KIVO_ERR_INTERNAL);
  EXPECT_EQ(last_error_text(),
            "Internal error: Protocol error: Device returned error: Deserialization failed (0x000E)");
  EXPECT_EQ(sim_->count(kivo_devsim::is_rx(msg::kSet)), sets + 1);
  EXPECT_EQ(sim_->value("device_mode"), value);

  EXPECT_EQ(kivo_dev_set(dev_, "device_mode", nullptr, 3), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_dev_set: NULL buf with nonzero len");
}

TEST_F(DeviceOnEmulator, ExecuteRunsTheAction) {
  ASSERT_EQ(kivo_dev_execute(dev_, "reboot"), KIVO_OK) << last_error_text();
  const auto runs = sim_->executions();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].path.find("reboot"), std::string::npos) << runs[0].path;

  EXPECT_EQ(kivo_dev_execute(dev_, "no_such_action"), KIVO_ERR_NOT_FOUND);
  EXPECT_EQ(kivo_dev_execute(dev_, "device_mode"), KIVO_ERR_UNSUPPORTED);  // a parameter, not an action
}

// Parameters: only what can be read or written (no stream, no action), with
// their access. Topics: the device's own and the SDK's computed ones, never a
// global one.
TEST_F(DeviceOnEmulator, ListsKeepWhatTheirKindHolds) {
  KivoParamInfo* params = nullptr;
  size_t n_params = 0;
  ASSERT_EQ(kivo_dev_list_params(dev_, &params, &n_params), KIVO_OK) << last_error_text();
  std::map<std::string, std::pair<int, int>> access;
  for (size_t i = 0; i < n_params; ++i) {
    ASSERT_NE(params[i].path, nullptr);
    std::string path = params[i].path;
    if (path.starts_with('/')) path.erase(0, 1);
    access[path] = {params[i].readable, params[i].writable};
    EXPECT_TRUE(params[i].readable == 1 || params[i].writable == 1) << path;
  }
  kivo_param_array_free(params, n_params);
  EXPECT_EQ(access["hw_version"], std::make_pair(1, 0));
  EXPECT_EQ(access["device_mode"], std::make_pair(1, 1));
  EXPECT_EQ(access["rate/request"], std::make_pair(0, 1));
  for (const char* left_out : {"tactile", "imu_raw/palm", "emf_raw_data", "reboot", "imu_data/index", "tf"}) {
    EXPECT_EQ(access.count(left_out), 0u) << left_out;
  }

  KivoTopicInfo* topics = nullptr;
  size_t n_topics = 0;
  ASSERT_EQ(kivo_dev_list_topics(dev_, &topics, &n_topics), KIVO_OK) << last_error_text();
  std::vector<std::string> paths;
  for (size_t i = 0; i < n_topics; ++i) {
    ASSERT_NE(topics[i].path, nullptr);
    EXPECT_EQ(topics[i].is_global, 0);
    std::string path = topics[i].path;
    if (path.starts_with('/')) path.erase(0, 1);
    paths.push_back(path);
  }
  kivo_topic_array_free(topics, n_topics);
  auto has = [&](const char* p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
  for (const char* kept : {"emf_raw_data", "tactile", "imu_raw/palm", "imu_data/index"}) EXPECT_TRUE(has(kept)) << kept;
  for (const char* left_out : {"tf", "tf_static", "hw_version", "reboot"}) EXPECT_FALSE(has(left_out)) << left_out;
}

TEST_F(DeviceOnEmulator, ArgumentsAfterTheHandle) {
  uint8_t* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(kivo_dev_get(dev_, nullptr, &data, &len), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "null string pointer");
  EXPECT_EQ(kivo_dev_get(dev_, "hw\xFFversion", &data, &len), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 2");
  // The path is checked before the payload.
  EXPECT_EQ(kivo_dev_set(dev_, nullptr, nullptr, 3), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "null string pointer");
  EXPECT_EQ(kivo_dev_execute(dev_, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "null string pointer");
}

// After a disconnect the handle is still valid: it reports the device gone and
// its requests fail; the alias is free again. The serial number's device-log
// replay is emptied first, so that the next connection loads the log again.
// A callback that disconnects its own subscription's device: the disconnect
// returns (it waits for nothing on the calling pump thread), the
// subscription then ends, and closing it afterwards returns too.
struct DisconnectFromCallback {
  KivoDevice* dev = nullptr;
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> ended{false};
  int32_t status = 1;  // written before returned

  static void callback(std::uint8_t status, const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t,
                       void* user) {
    auto* c = static_cast<DisconnectFromCallback*>(user);
    if (status == KIVO_SUB_ENDED) c->ended = true;
    if (status != KIVO_SUB_MESSAGE || c->started.exchange(true)) return;
    c->status = kivo_dev_disconnect(c->dev);
    c->returned = true;
  }
};

TEST_F(DeviceOnEmulator, ASubscriptionCallbackMayDisconnectItsOwnDevice) {
  DisconnectFromCallback c;
  c.dev = dev_;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &DisconnectFromCallback::callback, &c, &sub), KIVO_OK) << last_error_text();
  ASSERT_TRUE(wait_until([&] { return c.returned.load(); }));
  EXPECT_EQ(c.status, KIVO_OK);
  EXPECT_FALSE(kivo_dev_is_connected(dev_));
  EXPECT_TRUE(wait_until([&] { return c.ended.load(); }));
  kivo_sub_close(sub);
}

TEST_F(DeviceOnEmulator, DisconnectKeepsTheHandleValid) {
  const auto& log_state = dev_->object->log_state();
  log_state->publish_entry(kivo_sdk::log_decoder::DeviceLogEntry{"Info", "before the disconnect", 1});
  {
    ::kivo::log::ScopedCapture capture(::kivo::log::Level::Debug);
    ASSERT_EQ(kivo_dev_disconnect(dev_), KIVO_OK) << last_error_text();
    const auto lines = capture->lines();
    const auto reset = std::find_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.level == ::kivo::log::Level::Debug && l.target == "kivo_sdk::device" &&
             l.message == "[" + alias_ + "] Reset log subscription state for reconnection";
    });
    ASSERT_NE(reset, lines.end());
    // Before anything the manager's disconnect logs.
    for (auto l = lines.begin(); l != reset; ++l)
      EXPECT_FALSE(l->target.starts_with("kivo_sdk::manager")) << l->target << ": " << l->message;
    EXPECT_EQ(capture->count_containing(::kivo::log::Level::Debug, "kivo_sdk::device",
                                        "Reset log subscription state for reconnection"),
              1u);
  }
  EXPECT_TRUE(log_state->replay().empty());
  EXPECT_FALSE(kivo_dev_is_connected(dev_));
  EXPECT_EQ(text_of(kivo_dev_serial_number), kGloveSn);
  uint8_t* data = nullptr;
  size_t len = 0;
  {
    // A user error with a status: no warning or error is logged for it.
    ::kivo::log::ScopedCapture capture;
    EXPECT_EQ(kivo_dev_get(dev_, "hw_version", &data, &len), KIVO_ERR_DISCONNECTED);
    for (const auto& line : capture->lines()) {
      EXPECT_GT(line.level, ::kivo::log::Level::Warn) << line.target << ": " << line.message;
    }
  }
  EXPECT_EQ(last_error_text(), "Device disconnected");
  EXPECT_EQ(data, nullptr);

  KivoDevice* again = connect_by_address(*sim_, alias_.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(kivo_dev_is_connected(again));
  // The old handle's disconnect does not touch the new connection.
  EXPECT_EQ(kivo_dev_disconnect(dev_), KIVO_OK) << last_error_text();
  EXPECT_TRUE(kivo_dev_is_connected(again));
  kivo_dev_release(dev_);
  dev_ = again;
}

// Releasing a handle does not disconnect: the device keeps its session, so a
// second connect to it is refused until a disconnect.
TEST_F(DeviceOnEmulator, ReleaseLeavesTheDeviceConnected) {
  char name[64];
  ASSERT_GT(kivo_dev_device_name(dev_, name, sizeof name), 0);
  kivo_dev_release(dev_);
  dev_ = nullptr;
  const std::string address = sim_->udp_endpoint();
  const KivoConnectTarget target{1, address.c_str()};
  const KivoConnectOptions options = loopback_options();
  KivoDevice* other = nullptr;
  EXPECT_EQ(kivo_connect(&target, "second", &options, &other), KIVO_ERR_INTERNAL);
  EXPECT_TRUE(last_error_text().starts_with("Session already exists")) << last_error_text();
  EXPECT_EQ(other, nullptr);
  // No handle is left to disconnect it with.
  auto off = kivo_sdk::manager::sdk_manager_global()->disconnect(alias_, kivo_client::DisconnectReason::UserInitiated);
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(*off);
}

// The functions that wait on the device, called on a runtime thread (where
// the wait could hold up the work it waits for), refuse at once; the device
// sees no request. (A subscription's pump thread may call them.)
void ignore_frame(uint8_t, const uint8_t*, size_t, uint64_t, uint64_t, void*) {}

kivo::rt::Task<std::vector<std::pair<int32_t, std::string>>> blocking_calls(KivoDevice* dev, std::string address,
                                                                            KivoSubscription* sub) {
  std::vector<std::pair<int32_t, std::string>> out;
  auto record = [&](int32_t st) { out.emplace_back(st, last_error_text()); };
  uint8_t* data = nullptr;
  size_t len = 0;
  const uint8_t one = 1;
  record(kivo_dev_get(dev, "hw_version", &data, &len));
  record(kivo_dev_set(dev, "device_mode", &one, 1));
  record(kivo_dev_execute(dev, "reboot"));
  KivoSubscription* opened = nullptr;
  record(kivo_sub_open(dev, "tactile", &ignore_frame, nullptr, &opened));
  record(kivo_sub_set_rate(sub, 25, nullptr));
  record(kivo_dev_disconnect(dev));
  const KivoConnectTarget target{1, address.c_str()};
  const KivoConnectOptions options = loopback_options();
  KivoDevice* other = nullptr;
  record(kivo_connect(&target, "other", &options, &other));
  KivoDiscoveredDevice* found = nullptr;
  size_t count = 0;
  record(kivo_scan(&found, &count));
  co_return out;
}

TEST_F(DeviceOnEmulator, BlockingCallsAreRefusedOnARuntimeThread) {
  auto runtime = kivo::rt::Runtime::multi_thread({.thread_name = "c-device-test", .worker_threads = 1});
  ASSERT_TRUE(runtime.ok());
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &ignore_frame, nullptr, &sub), KIVO_OK) << last_error_text();
  const std::size_t before = requests(*sim_);
  auto results = runtime->block_on(blocking_calls(dev_, sim_->udp_endpoint(), sub));
  kivo_sub_close(sub);
  ASSERT_TRUE(results.ok());
  const char* names[] = {"kivo_dev_get",      "kivo_dev_set",        "kivo_dev_execute", "kivo_sub_open",
                         "kivo_sub_set_rate", "kivo_dev_disconnect", "kivo_connect",     "kivo_scan"};
  ASSERT_EQ(results->size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ((*results)[i].first, KIVO_ERR_INVALID_ARG) << names[i];
    EXPECT_EQ((*results)[i].second, std::string(names[i]) + ": cannot block on an SDK callback or runtime thread");
  }
  EXPECT_EQ(requests(*sim_), before);
  EXPECT_TRUE(kivo_dev_is_connected(dev_));
}

// A parameter that is also a topic goes to the device.
TEST(DeviceOnCustomEmulator, APathThatIsBothParameterAndTopicGoesThrough) {
  auto profile = kivo_devsim::parse_profile(R"({
    "name": "both", "serial_number": "BTH0000000000001", "device_type": 254, "device_class": 254,
    "firmware": "1.0.0", "nodes": [{"id": 0, "path": ""}],
    "resources": [
      {"path": "level", "access": ["get", "sub"], "schema_id": "0x0001", "format": "postcard", "value": 5,
       "stream": {"rate_hz": 10, "payload_size": 0, "pattern": "record"}},
      {"path": "feed", "access": ["sub"], "schema_id": "0x0001", "format": "postcard",
       "stream": {"rate_hz": 10, "payload_size": 0, "pattern": "record"}}
    ]})");
  ASSERT_TRUE(profile.ok()) << profile.error();
  auto sim = start_emulator(std::move(profile).value());
  ASSERT_TRUE(sim);
  KivoDevice* dev = connect_by_address(*sim, "both");
  ASSERT_NE(dev, nullptr);
  char model[16];
  EXPECT_EQ(kivo_dev_model(dev, model, sizeof model), 6);
  EXPECT_STREQ(model, "0x00FE");
  uint8_t* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(kivo_dev_get(dev, "/level", &data, &len), KIVO_ERR_INTERNAL);  // reaches the SDK's path rules
  EXPECT_NE(last_error_text().find("level"), std::string::npos);
  ASSERT_EQ(kivo_dev_get(dev, "level", &data, &len), KIVO_OK) << last_error_text();
  EXPECT_EQ(Bytes(data, data + len), sim->value("level"));
  kivo_buffer_free(data, len);
  EXPECT_EQ(kivo_dev_get(dev, "feed", &data, &len), KIVO_ERR_NOT_FOUND);
  EXPECT_EQ(last_error_text(), "Path not found: feed");
  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << last_error_text();
  kivo_dev_release(dev);
}

}  // namespace
}  // namespace kivo_sdk_c::testing
