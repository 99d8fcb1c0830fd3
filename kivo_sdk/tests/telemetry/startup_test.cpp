// Telemetry start-up, once per process: each case runs in a child process
// (this program re-run with one disabled test) with a temporary HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "kivo_formats/digest/sha256.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/telemetry/events.hpp"
#include "kivo_sdk/telemetry/identity.hpp"
#include "kivo_sdk/telemetry/state.hpp"
#include "kivo_sdk/telemetry/store.hpp"
#include "kivo_testing/sdk/telemetry_test_util.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::telemetry {
namespace {

namespace fs = std::filesystem;
using kivo_sdk::testing::read_file;
using kivo_sdk::testing::TempDir;
using nlohmann::json;
using telemetry::testing::files_under;
using telemetry::testing::listed;
using telemetry::testing::run_child_test;
using telemetry::testing::wait_for;

fs::path home() { return fs::path(std::getenv("HOME")); }
// Spelled out rather than taken from queue_dir(), so a change of the layout on disk shows up in
// these tests.
fs::path queue() { return home() / ".kivo" / "telemetry" / "sdk" / "queue"; }

// The child's standard error goes to the file the parent names.
void redirect_stderr() {
  // ChildHome::run sets this variable; without it the child fails here instead of writing to the
  // parent's terminal.
  const char* path = std::getenv("KIVO_TEST_STDERR");
  ASSERT_NE(path, nullptr);
  // Truncation matters when a case runs a second child with the same file: whatever is read
  // afterwards was written by the later child alone.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The copy made by dup2 does not inherit O_CLOEXEC, and it stays open after the first descriptor
  // is closed.
  ASSERT_GE(::dup2(fd, STDERR_FILENO), 0);
  ::close(fd);
}

// Differs from the defaults, whose key is empty, and asks for the privacy notice. A child using it
// that prints nothing is therefore silent for another reason, such as the disable switch.
TelemetryConfig with_key() {
  TelemetryConfig config = TelemetryConfig::defaults();
  config.project_key = "phx_0000000000000000000000000000000000000000000";
  config.show_privacy_notice = true;
  return config;
}

// Every event of every queue file, oldest file first.
std::vector<CaptureEvent> queued() {
  std::vector<CaptureEvent> out;
  for (const auto& f : listed(queue())) {
    auto events = store::read_queue_file(f).value();
    out.insert(out.end(), events.begin(), events.end());
  }
  return out;
}

// Reads the queue directory anew on each call, so wait_for can poll it while the writer is still
// working. If several events share the name, the first in file order is returned.
std::optional<CaptureEvent> queued_event(std::string_view name) {
  for (auto& e : queued())
    if (e.event == name) return e;
  return std::nullopt;
}

// ---- children ----------------------------------------------------------------

TEST(TelemetryStartupChild, DISABLED_Notice) {
  // Must come before init(), which prints the privacy notice to standard error.
  redirect_stderr();
  init(with_key());
  EXPECT_NE(TelemetryState::current(), nullptr);
  // The sdk_init event reaches the disk through the writer thread some time after init() returns,
  // so it is polled for.
  EXPECT_TRUE(wait_for([] { return queued_event("behavior.sdk_init").has_value(); }));
}

TEST(TelemetryStartupChild, DISABLED_Switch) {
  // The switch is compared with what the parent expects for this value, so one child test serves
  // all the values in the parent's table.
  EXPECT_EQ(disabled(), std::string_view(std::getenv("KIVO_TEST_EXPECT")) == "set");
}

TEST(TelemetryStartupChild, DISABLED_Disabled) {
  redirect_stderr();
  // The configuration asks for uploads and the notice, yet the switch must win. The reporting
  // calls that follow must do nothing, although no state exists for them to use.
  init(with_key());
  emit_connect_open(std::nullopt);
  emit_params_update("k", std::nullopt);
  (void)report_handshake_failure(kivo::Result<int, SdkError>(kivo::err(SdkError(SdkError::Disconnected{}))));
  EXPECT_EQ(TelemetryState::current(), nullptr);
  EXPECT_EQ(AppContext::current(), nullptr);
  // Still zero, so the calls did not even draw a sequence number.
  EXPECT_EQ(peek_seq(), 0u);
}

TEST(TelemetryStartupChild, DISABLED_NoUpload) {
  redirect_stderr();
  TelemetryConfig config = TelemetryConfig::defaults();
  EXPECT_EQ(config.project_key, "");
  EXPECT_EQ(config.ingestion_host, "");
  config.show_privacy_notice = true;
  init(config);
  ASSERT_NE(TelemetryState::current(), nullptr);
  // The state exists although uploading is off: events are still collected, just not sent.
  EXPECT_FALSE(TelemetryState::current()->upload_enabled);
  emit_connect_open(std::nullopt);
  // Checked without polling, because connect_open must be on disk when the emitting call returns.
  // The sdk_init event below may come later and is waited for.
  EXPECT_TRUE(queued_event("behavior.connect_open").has_value()) << "written at once";
  EXPECT_TRUE(wait_for([] { return queued_event("behavior.sdk_init").has_value(); }));
  // The notice was not shown, so no record of having shown it may be left behind.
  EXPECT_FALSE(fs::exists(identity::storage_file(home())));
}

// Queues two events and ends at once, long before the writer's next tick.
TEST(TelemetryStartupChild, DISABLED_ShortLived) {
  redirect_stderr();
  init(TelemetryConfig::defaults());
  ASSERT_NE(TelemetryState::current(), nullptr);
  ASSERT_TRUE(TelemetryState::current()->sender) << "queued for the writer, not written at once";
  // The second event after the sdk_init from start-up. The test returns right away without
  // waiting, so the parent finds both only if the exit itself writes them.
  emit_params_update("calibration.hand_model_path", std::nullopt);
}

// Ends with events queued, one of them sent by a static object that start-up
// did not see made: torn down before the telemetry's exit handler runs, it
// reports on its way out. The handler ends the writer: a check that runs
// after it (registered before start-up) finds the channel closed.
TEST(TelemetryStartupChild, DISABLED_ExitEndsTheWriter) {
  redirect_stderr();
  // Exit handlers run in reverse order of registration, so this one, registered before init(),
  // runs after the handler that start-up registers.
  std::atexit([] {
    const TelemetryState* state = TelemetryState::current();
    // The state must still be there, and the send must be refused. The test body has finished by
    // then, so a failure is reported through the exit status; _Exit is used because calling exit()
    // again from an exit handler is undefined.
    if (state == nullptr || state->sender.send(CaptureEvent{"behavior.late", "x", "{}", "t"})) std::_Exit(3);
  });
  init(TelemetryConfig::defaults());
  ASSERT_NE(TelemetryState::current(), nullptr);
  ASSERT_TRUE(TelemetryState::current()->sender);
  struct ReportsAtTeardown {
    ~ReportsAtTeardown() { emit_params_update("calibration.tip_offsets", std::nullopt); }
  };
  // Constructed after init(), so it is destroyed before the handler registered there runs. Moving
  // this line above init() would reverse that order, and its event would meet a closed channel.
  static ReportsAtTeardown reporter;
  emit_params_update("calibration.hand_model_path", std::nullopt);
}

TEST(TelemetryStartupChild, DISABLED_Events) {
  redirect_stderr();
  init(with_key());
  const TelemetryState* state = TelemetryState::current();
  ASSERT_NE(state, nullptr);
  // The identifier in memory must be the one stored under HOME, byte for byte, with no trailing
  // newline in the file.
  EXPECT_EQ(state->distinct_id, read_file(identity::telemetry_id_file(home())));
  EXPECT_TRUE(state->upload_enabled);
  const std::uint64_t after_init = peek_seq();
  EXPECT_EQ(after_init, 1u) << "sdk_init took number 0";

  context::insert("SN-M1", {1, "left", "d1", "1.0.0", 1});
  emit_params_update("a.b", std::string_view("SN-M1"));
  // The suppressed event leaves no gap in the numbering: the connect_open below still gets number
  // 1.
  EXPECT_EQ(peek_seq(), after_init) << "a device in mode 1 is not reported";

  // The length of 4 covers the characters of "SN-3" without the terminating zero. The context
  // holds this digest, and the event must carry it as `sn` in place of the plain serial.
  const std::string sn_digest = kivo_formats::digest::sha256_hex({reinterpret_cast<const std::uint8_t*>("SN-3"), 4});
  context::insert("SN-3", {0, "", sn_digest, "", 3});
  emit_connect_open(std::string_view("SN-3"));
  auto open = queued_event("behavior.connect_open");
  ASSERT_TRUE(open.has_value());
  const json props = json::parse(open->properties);
  EXPECT_FALSE(props.contains("payload"));
  EXPECT_FALSE(props.contains("device_type"));
  EXPECT_EQ(props["sn"], sn_digest);
  // Equal to the value peeked earlier, which shows that peek_seq() gives the next number to be
  // used and does not take it.
  EXPECT_EQ(props["seq"], after_init);
  EXPECT_EQ(props["event_type"], "behavior");
  EXPECT_EQ(props["plat_source"], "sdk");
  EXPECT_EQ(props["software_version"], "2026.10.26");
  EXPECT_EQ(props["env"], "production");
  EXPECT_EQ(props["system"], "Ubuntu");
  EXPECT_EQ(props["session_id"], state->session_id);
  // The member is present exactly when the host's model can be determined, so the test passes on
  // machines with and without one.
  EXPECT_EQ(props.contains("hardware"), identity::hardware_model().has_value());
  EXPECT_EQ(open->distinct_id, state->distinct_id);
  // The time is in UTC, written as +00:00 and not as Z, with either no fraction or one of 3, 6 or
  // 9 digits.
  EXPECT_TRUE(std::regex_match(open->timestamp,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << open->timestamp;

  (void)report_handshake_failure(kivo::Result<int, SdkError>(kivo::err(SdkError(SdkError::DeviceNotFound{}))));
  EXPECT_FALSE(queued_event("error.handshake_fail").has_value()) << "DeviceNotFound is not reported";
  (void)report_handshake_failure(
      kivo::Result<int, SdkError>(kivo::err(SdkError(SdkError::AmbiguousHandedness{Handedness::Right, {"RAW-SN-9"}}))));
  auto fail = queued_event("error.handshake_fail");
  ASSERT_TRUE(fail.has_value());
  // The error carries a plain serial. Searching the whole properties text, not one member, shows
  // that it is nowhere in the event.
  EXPECT_EQ(fail->properties.find("RAW-SN-9"), std::string::npos);
  const json fail_props = json::parse(fail->properties);
  EXPECT_EQ(fail_props["event_type"], "error");
  EXPECT_FALSE(fail_props.contains("sn"));

  // No context was inserted under this name. The event is still written, only without `sn`.
  emit_connect_close(DisconnectKind::Timeout, std::string_view("never-connected"));
  auto close = queued_event("behavior.connect_close");
  ASSERT_TRUE(close.has_value());
  const json close_props = json::parse(close->properties);
  // Comparing the dumped text also rules out additional members in the payload.
  EXPECT_EQ(close_props["payload"].dump(), R"({"reason":"timeout"})");
  EXPECT_FALSE(close_props.contains("sn"));
}

TEST(TelemetryStartupChild, DISABLED_ParamsUpdate) {
  redirect_stderr();
  init(with_key());
  auto store = params::SdkParamStore::load("S1", 1, "");
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const auto before = peek_seq();
  // An unknown key makes the set fail, and the sequence number then has to stay where it was.
  EXPECT_FALSE((*store)->set("no.such.key", toml::value<std::string>("x")).ok());
  EXPECT_EQ(peek_seq(), before) << "a failed set reports nothing";
  ASSERT_TRUE((*store)->set("imu_mount.meta", toml::value<std::string>("v")).ok());
  // Unlike the connect events, this one goes through the writer, so the child has to wait for it.
  EXPECT_TRUE(wait_for([] { return queued_event("behavior.params_update").has_value(); }));
  const json props = json::parse(queued_event("behavior.params_update")->properties);
  // The payload names the changed parameter but not the value "v" that was set.
  EXPECT_EQ(props["payload"].dump(), R"({"param_key":"imu_mount.meta"})");
  EXPECT_FALSE(props.contains("sn")) << "the device has no connection context";
}

// ---- the cases -----------------------------------------------------------------

struct ChildHome {
  TempDir dir;
  fs::path err = dir.path() / "stderr.txt";
  fs::path home = dir.path() / "home";
  ChildHome() { fs::create_directories(home); }
  ::testing::AssertionResult run(const std::string& test, std::vector<std::string> env = {}) {
    env.push_back("HOME=" + home.string());
    env.push_back("KIVO_TEST_STDERR=" + err.string());
    // Each switch the case does not give is passed as a bare name without "=", which differs from
    // an explicit empty value such as "KIVO_TELEMETRY_DISABLE=". The case, not the surrounding
    // shell, is meant to decide them.
    for (const char* name : {"KIVO_TELEMETRY_DISABLE", "KIVO_TELEMETRY_NO_UPLOAD", "KIVO_LOG"})
      if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); }))
        env.emplace_back(name);
    // The leading DISABLED_ keeps the child tests out of a normal run; the cases pass just the
    // part after it.
    return run_child_test("TelemetryStartupChild.DISABLED_" + test, env);
  }
};

TEST(TelemetryStartup, SwitchesCountOnlyOneOrTrue) {
  struct Case {
    const char* value;
    bool set;
  };
  // Letter case does not matter for "true", but spaces are not trimmed: " 1" leaves the switch
  // off, as do "yes", "0" and the empty value.
  for (const Case& c : {Case{"1", true}, Case{"true", true}, Case{"TRUE", true}, Case{"yes", false}, Case{"0", false},
                        Case{" 1", false}, Case{"", false}}) {
    ChildHome h;
    // Each value needs a new process, since start-up happens once per process.
    EXPECT_TRUE(h.run("Switch", {std::string("KIVO_TELEMETRY_DISABLE=") + c.value,
                                 std::string("KIVO_TEST_EXPECT=") + (c.set ? "set" : "unset")}))
        << "'" << c.value << "'";
  }
}

TEST(TelemetryStartup, NoticeOncePerAccountWithTheOtherMembersKept) {
  ChildHome h;
  fs::create_directories(h.home / ".kivo" / "sdk");
  // A member that telemetry does not know is put there first, to show that recording the notice
  // adds to the file and does not replace it.
  kivo_sdk::testing::write_file(identity::storage_file(h.home), R"({"user":"kept"})");
  ASSERT_TRUE(h.run("Notice"));
  EXPECT_EQ(read_file(h.err), identity::privacy_notice_text(privacy_policy_url()));
  EXPECT_TRUE(read_file(h.err).starts_with("\n\x1b[1mPrivacy Notice\x1b[0m\n"));
  // Compared as text, so the members must be in alphabetical order with no spaces between them.
  EXPECT_EQ(read_file(identity::storage_file(h.home)), R"({"privacy_notice_shown":true,"user":"kept"})");
  // The same home is used again, so the record left by the first child must keep the second one
  // quiet.
  ASSERT_TRUE(h.run("Notice"));
  EXPECT_EQ(read_file(h.err), "");
}

TEST(TelemetryStartup, DisabledLeavesNothingUnderHome) {
  ChildHome h;
  ASSERT_TRUE(h.run("Disabled", {"KIVO_TELEMETRY_DISABLE=TRUE"}));
  // Checks the whole home and not just the queue: no identifier and no notice record may appear
  // either.
  EXPECT_TRUE(files_under(h.home).empty());
  EXPECT_EQ(read_file(h.err), "");
}

TEST(TelemetryStartup, NoUploadStillQueuesAndShowsNoNotice) {
  ChildHome h;
  ASSERT_TRUE(h.run("NoUpload", {"KIVO_TELEMETRY_NO_UPLOAD=1"}));
  EXPECT_EQ(read_file(h.err), "");
}

// Every event of a child's queue files, oldest file first; a file that does
// not read fails the test.
std::vector<CaptureEvent> queued_under(const fs::path& child_home) {
  std::vector<CaptureEvent> out;
  for (const auto& f : listed(child_home / ".kivo" / "telemetry" / "sdk" / "queue")) {
    auto events = store::read_queue_file(f);
    EXPECT_TRUE(events.ok()) << f;
    // After a failed read the loop goes on, so the other files are still collected and show in the
    // comparison that follows.
    if (events) out.insert(out.end(), events->begin(), events->end());
  }
  return out;
}

TEST(TelemetryStartup, EventsOfAShortLivedProcessReachTheQueueAtItsExit) {
  ChildHome h;
  ASSERT_TRUE(h.run("ShortLived"));
  std::vector<std::string> names;
  for (const auto& e : queued_under(h.home)) names.push_back(e.event);
  // The order counts too: start-up queues sdk_init before the test's own event.
  EXPECT_EQ(names, (std::vector<std::string>{"behavior.sdk_init", "behavior.params_update"}));
}

TEST(TelemetryStartup, TheExitWritesWhatIsQueuedAndEndsTheWriter) {
  ChildHome h;
  ASSERT_TRUE(h.run("ExitEndsTheWriter"));
  std::vector<std::string> keys;
  for (const auto& e : queued_under(h.home)) {
    // The sdk_init event is skipped; the two parameter events are told apart by their keys.
    if (e.event == "behavior.params_update") keys.push_back(json::parse(e.properties)["payload"]["param_key"]);
  }
  // The second key is the one sent by the static object's destructor, so events queued during exit
  // are written as well, after the earlier ones.
  EXPECT_EQ(keys, (std::vector<std::string>{"calibration.hand_model_path", "calibration.tip_offsets"}));
  // Ending the writer during exit must print nothing.
  EXPECT_EQ(read_file(h.err), "");
}

TEST(TelemetryStartup, ASuccessfulParameterSetIsReported) {
  ChildHome h;
  EXPECT_TRUE(h.run("ParamsUpdate"));
}

TEST(TelemetryStartup, EnvelopesOfAStartedProcess) {
  ChildHome h;
  EXPECT_TRUE(h.run("Events"));
}

}  // namespace
}  // namespace kivo_sdk::telemetry
