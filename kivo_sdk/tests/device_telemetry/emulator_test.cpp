// Device telemetry of devices on the emulator, registered by a manager over
// the real device client, with telemetry started: each case runs in a child
// process of its own (telemetry starts once per process) with a temporary
// HOME, whose queue it reads.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kivo_devsim/control.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/device_telemetry/device_tasks.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/telemetry/connection.hpp"
#include "kivo_sdk/telemetry/context.hpp"
#include "kivo_sdk/telemetry/device_source.hpp"
#include "kivo_sdk/telemetry/mtbf.hpp"
#include "kivo_sdk/telemetry/state.hpp"
#include "kivo_sdk/telemetry/store.hpp"
#include "kivo_testing/emulator.hpp"
#include "kivo_testing/hex.hpp"
#include "kivo_testing/rerun.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "kivo_testing/wait.hpp"
#include "support/device_telemetry_frames.hpp"
#include "support/memory_hub.hpp"

namespace kivo_sdk::device_telemetry {
namespace {

namespace fs = std::filesystem;
using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_testing::wait_until;
using nlohmann::json;
using namespace std::chrono_literals;
namespace mgr = kivo_sdk::manager;

// The upper limit for a single wait. A wait ends as soon as its condition holds, so the value
// costs time only when something fails.
constexpr auto kLimit = 20s;

// Runs the test's body in a child with `home` as HOME and `env`.
bool in_child(const kivo_testing::TempDir& home, std::vector<std::string> env = {}) {
  // Each child gets the temporary directory as HOME, so it neither sees nor changes the user's own
  // telemetry files.
  env.push_back("HOME=" + home.path().string());
  // A switch that the test gives itself is left as it is. The others are added as bare names
  // without a value. The prefix test suffices because none of the four names is the beginning of
  // another.
  for (const char* name : {"KIVO_TELEMETRY_DISABLE", "KIVO_TELEMETRY_NO_UPLOAD", "KIVO_DEVICE_TELEMETRY_DISABLE",
                           "KIVO_DEVICE_TELEMETRY_FORCE"})
    if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); }))
      env.emplace_back(name);
  // This limit is for the whole child and has to leave room for several waits of up to kLimit.
  return kivo_testing::in_child_with_env(env, 120s);
}

// Reads HOME at each call, so it gives the temporary queue only inside the child process.
fs::path queue_dir() { return fs::path(std::getenv("HOME")) / ".kivo" / "telemetry" / "sdk" / "queue"; }

// Every queued event, oldest file first.
std::vector<telemetry::CaptureEvent> queued() {
  std::vector<telemetry::CaptureEvent> out;
  // If the queue cannot be listed, the result is empty, and a file that cannot be read is passed
  // over. The waits below call this again and again, so a queue that does not exist yet only
  // delays them.
  auto files = telemetry::store::list_queue_files(queue_dir());
  if (!files) return out;
  for (const auto& f : *files) {
    auto events = telemetry::store::read_queue_file(f);
    if (events) out.insert(out.end(), events->begin(), events->end());
  }
  return out;
}

// Reads the whole queue again at each call. The order of the queue is kept, so back() is the
// newest event of that name.
std::vector<json> queued_props(std::string_view name) {
  std::vector<json> out;
  for (const auto& e : queued())
    if (e.event == name) out.push_back(json::parse(e.properties));
  return out;
}

// A manager over its own device client, as the process's manager is made,
// with the SDK's telemetry.
struct Host {
  // Declared before the manager and therefore destroyed after it, so the client outlives the
  // manager that reaches devices through it.
  kivo_client::ClientManager client;
  mgr::SdkManager::Ptr manager;
  Host() {
    mgr::ManagerServices s;
    s.client = std::make_shared<mgr::ClientManagerAccess>(client);
    s.hub = std::make_shared<kivo_sdk::testing::MemoryHub>();
    s.sharing = mgr::no_device_sharing();
    manager = mgr::SdkManager::create(std::move(s));
    // The manager is started here, so a Host is ready for connect() as soon as it exists.
    manager->start();
  }
  kivo::Result<mgr::SdkManager::DevicePtr, SdkError> connect(const kivo_devsim::Device& sim) {
    mgr::ConnectOptions o;
    // Without periodic time synchronisation and without sharing, the connection carries little
    // beyond what the test is about.
    o.auto_time_sync_interval.reset();
    o.share_over_zenoh = false;
    // "emu" is the name under which the tests disconnect the device again, so one Host can hold
    // one such device at a time.
    return manager->connect(mgr::ConnectTarget::address(sim.udp_endpoint()), "emu", o);
  }
};

std::unique_ptr<kivo_devsim::Device> emulator(const char* profile) {
  auto p = kivo_devsim::load_profile(kivo_sdk::testing::devsim_profile(profile));
  EXPECT_TRUE(p.ok());
  // A helper that returns a value cannot use ASSERT, so it records the failure and returns null,
  // and the callers check for that.
  if (!p) return nullptr;
  return kivo_testing::start_emulator(kivo_testing::emulator_options(std::move(p).value()));
}

// Sends `bytes` on `path` through the emulator's control command, once the
// client's stream of the path is open.
void emit(kivo_devsim::Device& sim, std::string_view path, const std::vector<std::uint8_t>& bytes) {
  // ASSERT leaves only this helper and not the test that called it. The checks after the call
  // would then fail on their own.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& s : sim.streams())
          if (s.path == path) return true;
        return false;
      },
      kLimit));
  // The control command takes the payload as hexadecimal text, and a reply ending in OK means that
  // the emulator accepted it.
  const std::string reply =
      kivo_devsim::run_control_line(sim, fmt::format("emit {} {}", path, kivo_testing::to_hex(bytes)));
  EXPECT_TRUE(reply.ends_with("OK\n")) << reply;
}

// The glove's emulator and a host for it, with the log captured from Debug
// on; connect() connects them.
struct ConnectedGlove {
  static constexpr std::string_view sn = "GLV0000000000001";
  // Declared before the host, so the capture is already running when the manager starts and
  // connects, and it ends after the host is gone.
  ScopedCapture cap{Level::Debug};
  Host host;
  std::unique_ptr<kivo_devsim::Device> sim = emulator("glove.json");

  // A missing emulator is reported as a failed connection and is not dereferenced.
  bool connect() { return sim != nullptr && host.connect(*sim).ok(); }
};

// Counts lines of the device telemetry target only, so that similar text from other parts does not
// matter.
std::size_t count(const ScopedCapture& cap, Level level, std::string_view part) {
  return cap->count_containing(level, telemetry::kDeviceTarget, part);
}

// Two devices are connected one after the other to the same host. The capture and the queue last
// for both, so log lines are expected `round` times and queue entries are compared with a count
// taken just before.
TEST(DeviceTelemetryOnEmulator, GloveAndHand2RunBothTasksUntilTheyDisconnect) {
  const kivo_testing::TempDir home("kivo_devtel_home_");
  if (!in_child(home)) return;
  // Telemetry has to be running before a device connects, because the tasks are started as part of
  // the registration.
  telemetry::init(telemetry::TelemetryConfig::defaults());
  ASSERT_NE(telemetry::TelemetryState::current(), nullptr);
  ScopedCapture cap(Level::Debug);
  Host host;
  struct Case {
    const char* profile;
    const char* sn;
    std::uint8_t domain;
  };
  int round = 0;
  for (const Case c : {Case{"glove.json", "GLV0000000000001", 0x11}, Case{"hand2.json", "HND2000000000001", 0x01}}) {
    SCOPED_TRACE(c.profile);
    ++round;
    auto sim = emulator(c.profile);
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(host.connect(*sim).ok());
    EXPECT_TRUE(wait_until(
        [&] {
          return count(cap, Level::Debug, "[telemetry] 设备埋点已挂载 contract=v1 上报=云端") ==
                 static_cast<std::size_t>(round);
        },
        kLimit));
    // The state appears once the second task has begun to follow the device, so from here on both
    // tasks can be expected.
    EXPECT_TRUE(wait_until([&] { return telemetry::mtbf::peek(c.sn).has_value(); }, kLimit));
    // Two tasks belong to the connected device. The previous round waited for 0, so none of them
    // is left over from it.
    EXPECT_EQ(running_tasks(), 2u);
    EXPECT_EQ(telemetry::mtbf::peek(c.sn)->domain, c.domain);

    // An event in two records reaches the queue.
    const std::size_t selftests = queued_props("status.device_selftest").size();
    // The second record has the next sequence number, 8 after 7, and the continuation flag, so
    // both are joined into one event: the count rises by 1, not by 2. The closing line below says
    // the same, with two records received and one event reported.
    emit(*sim, "telemetry/events",
         kivo_sdk::testing::event_packet({kivo_sdk::testing::sub_record(0xFF03, 7, 0, 4),
                                          kivo_sdk::testing::sub_record(0xFF03, 8, telemetry::kFlagContinuation, 4)}));
    EXPECT_TRUE(wait_until([&] { return queued_props("status.device_selftest").size() == selftests + 1; }, kLimit));
    const json selftest = queued_props("status.device_selftest").back();
    EXPECT_EQ(selftest["payload"]["event_id"], 0xFF03);
    EXPECT_EQ(selftest["payload"]["data_len"], 20);
    EXPECT_EQ(selftest["payload"]["node_id"], 4);
    // The event carries the digest of the serial number, as the connection context does.
    EXPECT_EQ(selftest["sn"], telemetry::serial_digest(c.sn));

    // A rising fault edge with a code no catalogue holds is reported at once.
    const std::size_t reports = queued_props("error.mtbf_report").size();
    emit(*sim, "hms_codes",
         kivo_sdk::testing::hms_codes_frame({.power_on_total_s = 125,
                                             .power_on_s = 30,
                                             .fault_free_sec = 17,
                                             .fault_rising = true,
                                             .codes = {{9, 0x7EEE}}}));
    // The report is awaited while the device is still connected, so it does not depend on the
    // close of the connection.
    EXPECT_TRUE(wait_until([&] { return queued_props("error.mtbf_report").size() == reports + 1; }, kLimit));
    const json report = queued_props("error.mtbf_report").back();
    // The report takes the fault-free seconds, 17, as the healthy time. The total of 125 seconds
    // becomes 2 minutes, since the remaining 5 seconds do not make a full one.
    EXPECT_EQ(report["payload"]["healthy_sec"], 17);
    EXPECT_EQ(report["payload"]["active_min"], 2);
    EXPECT_EQ(report["payload"]["error_codes"].size(), 1u);

    ASSERT_TRUE(host.manager->disconnect("emu", kivo_client::DisconnectReason::UserInitiated).ok());
    // The disconnect does not wait for the tasks, so their end is polled. On failure the message
    // shows how many were still running.
    EXPECT_TRUE(wait_until([] { return running_tasks() == 0; }, kLimit)) << running_tasks();
    // This line is written as the event task ends, and its numbers belong to one connection, which
    // is why they are the same in both rounds.
    EXPECT_EQ(count(cap, Level::Debug, "[telemetry] 设备埋点流结束, 收 2 条报 1 条 丢 DropCounts"),
              static_cast<std::size_t>(round));
  }

  // The example device offers no device telemetry: only the event task, which
  // ends after its line.
  auto sim = emulator("example.json");
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(host.connect(*sim).ok());
  EXPECT_TRUE(wait_until(
      [&] { return count(cap, Level::Debug, "[telemetry] 设备无埋点能力或订阅失败, 本层停用") == 1; }, kLimit));
  // The task ends by itself while the device is still connected, since there is no stream it could
  // follow.
  EXPECT_TRUE(wait_until([] { return running_tasks() == 0; }, kLimit));
  // Checked after the tasks have ended, so no state can still appear.
  EXPECT_FALSE(telemetry::mtbf::peek("EXDEV0000000001"));
  ASSERT_TRUE(host.manager->disconnect("emu", kivo_client::DisconnectReason::UserInitiated).ok());
}

TEST(DeviceTelemetryOnEmulator, GloveRegisteredThenDisconnectedLeavesOpenThenClose) {
  const kivo_testing::TempDir home("kivo_devtel_home_");
  if (!in_child(home)) return;
  telemetry::init(telemetry::TelemetryConfig::defaults());
  const std::string sn = "GLV0000000000001";
  {
    // The inner block destroys the host and the emulator before the queue is read, so nothing is
    // added while the events are compared.
    Host host;
    auto sim = emulator("glove.json");
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(host.connect(*sim).ok());
    const auto ctx = telemetry::context::device_context(sn);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->connection_number, 0u) << "the first connect of the process";
    // The glove reports mode 0, which must arrive as a known value and not as an absent one.
    EXPECT_EQ(ctx->device_mode, std::optional<std::uint8_t>(0));
    ASSERT_TRUE(host.manager->disconnect("emu", kivo_client::DisconnectReason::UserInitiated).ok());
    // Checked without waiting: the context is gone by the time disconnect returns.
    EXPECT_FALSE(telemetry::context::device_context(sn)) << "removal drops the context";
  }
  // The names are collected in queue order, so the comparison proves that the open comes before
  // the close and that neither is repeated.
  std::vector<std::string> names;
  for (const auto& e : queued())
    if (e.event.starts_with("behavior.connect")) names.push_back(e.event);
  EXPECT_EQ(names, (std::vector<std::string>{"behavior.connect_open", "behavior.connect_close"}));
  const auto open = queued_props("behavior.connect_open");
  // The size is asserted first, because the entry is indexed on the next lines.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["sn"], telemetry::serial_digest(sn));
  EXPECT_EQ(open[0]["device_type"], "glove");
  EXPECT_EQ(open[0]["firmware_version"], "2.8.0");
  EXPECT_FALSE(open[0].contains("device_side")) << "the serial number names no side";
  const auto close = queued_props("behavior.connect_close");
  ASSERT_EQ(close.size(), 1u);
  // Comparing the whole text shows that the reason is the only field of the payload. A disconnect
  // asked for by the user is recorded as "active".
  EXPECT_EQ(close[0]["payload"].dump(), R"({"reason":"active"})");
  EXPECT_EQ(close[0]["sn"], telemetry::serial_digest(sn));
}

TEST(DeviceTelemetryOnEmulator, DisabledTelemetryDoesNoWorkAtConnect) {
  const kivo_testing::TempDir home("kivo_devtel_home_");
  if (!in_child(home, {"KIVO_TELEMETRY_DISABLE=1"})) return;
  telemetry::init(telemetry::TelemetryConfig::defaults());
  // With the switch set, init leaves no state behind, and this is how the rest of the SDK can tell
  // that telemetry is off.
  ASSERT_EQ(telemetry::TelemetryState::current(), nullptr);
  ConnectedGlove glove;
  ASSERT_TRUE(glove.connect());
  EXPECT_FALSE(telemetry::context::device_context(glove.sn)) << "no connection context";
  // The capture began before the connection, so a count of 0 means that the device was not asked
  // for its mode at all.
  EXPECT_EQ(glove.cap->count_containing(Level::Info, "kivo_sdk::device", "GET device_mode"), 0u)
      << "device_mode not read";
  EXPECT_EQ(glove.cap->count_containing(Level::Warn, telemetry::kConnectionTarget, "connect_open"), 0u);
  ASSERT_TRUE(glove.host.manager->disconnect("emu", kivo_client::DisconnectReason::UserInitiated).ok());
}

// The setting turns off only the reports of the device's own events. The tasks still run and log,
// and the connection events still reach the queue.
TEST(DeviceTelemetryOnEmulator, DeviceReportingOffOnlyLogsEvents) {
  const kivo_testing::TempDir home("kivo_devtel_home_");
  // Both switches are given on purpose: the disabling one wins over the forcing one.
  if (!in_child(home, {"KIVO_DEVICE_TELEMETRY_DISABLE=1", "KIVO_DEVICE_TELEMETRY_FORCE=1"})) return;
  telemetry::init(telemetry::TelemetryConfig::defaults());
  ConnectedGlove glove;
  ASSERT_TRUE(glove.connect());
  const ScopedCapture& cap = glove.cap;
  // The line has to say that reporting is off and events only go to the log, in contrast to the
  // cloud wording awaited in the first test.
  EXPECT_TRUE(wait_until(
      [&] { return count(cap, Level::Debug, "[telemetry] 设备埋点已挂载 contract=v1 上报=关闭, 事件只进日志") == 1; },
      kLimit));
  // The arguments come back in the log line below: 0xFF01 as the event, 3 as its sequence number,
  // 2 as the node, and the flag as important.
  emit(*glove.sim, "telemetry/events",
       kivo_sdk::testing::event_packet({kivo_sdk::testing::sub_record(0xFF01, 3, telemetry::kFlagImportant, 2)}));
  EXPECT_TRUE(wait_until(
      [&] {
        return count(cap, Level::Debug,
                     "[telemetry] 设备事件不上报 node=2 id=0xFF01 seq=3 12 字节 重要=true 合成=false") == 1;
      },
      kLimit));
  // A healthy state (the emulator's frames list no codes) closes without a
  // report while device reporting is off.
  EXPECT_TRUE(wait_until(
      [&] {
        // Waits for a healthy state before disconnecting. Otherwise the close would find nothing
        // it could report, and the empty list of reports below would prove nothing.
        const auto s = telemetry::mtbf::peek(glove.sn);
        return s && s->fault_state == telemetry::mtbf::FaultState::Healthy;
      },
      kLimit));
  ASSERT_TRUE(glove.host.manager->disconnect("emu", kivo_client::DisconnectReason::UserInitiated).ok());
  // The tasks must have ended before the queue is read, since a report written at their end would
  // be missed.
  EXPECT_TRUE(wait_until([] { return running_tasks() == 0; }, kLimit));
  // The connection events do not depend on the device switch, so the close is queued even here.
  EXPECT_EQ(queued_props("behavior.connect_close").size(), 1u);
  EXPECT_TRUE(queued_props("error.mtbf_report").empty());
  EXPECT_TRUE(queued_props("status.device_selftest").empty());
}

}  // namespace
}  // namespace kivo_sdk::device_telemetry
