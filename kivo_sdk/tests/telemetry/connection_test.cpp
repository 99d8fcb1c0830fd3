// Connection contexts and the once-per-connection close report, in this
// process, where telemetry has not started: what would go out is what the
// reports return.
#include "kivo_sdk/telemetry/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/telemetry/context.hpp"
#include "kivo_sdk/telemetry/mtbf.hpp"
#include "kivo_testing/rerun.hpp"

namespace kivo_sdk::telemetry {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;

constexpr std::string_view kTarget = log_target::kManagerTarget;

// A 'J' as the fourth byte gives left and a 'K' gives right. The match is case-sensitive, so
// "ABCj123" has no side, and neither has a serial with fewer than four bytes.
TEST(TelemetryConnectContext, SideFromTheFourthByteAndTheIncompleteContextWarning) {
  struct Case {
    const char* serial;
    const char* side;
  };
  for (const Case c :
       {Case{"ABCJ123", "left"}, Case{"ABCK123", "right"}, Case{"ABC", ""}, Case{"ABCX123", ""}, Case{"ABCj123", ""}}) {
    SCOPED_TRACE(c.serial);
    // A new capture for each serial keeps the line count below to one connect.
    ScopedCapture cap(Level::Debug);
    report_connect("emu", c.serial, 1, side_from_serial(c.serial), "2.8.0", 0);
    const auto ctx = context::device_context(c.serial);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->device_side, c.side);
    const std::string warning = std::string("Telemetry: 设备 'emu' 的连接上下文不完整 (device_type=1, device_side='") +
                                c.side + "', firmware_version='2.8.0')，connect_open 将缺少这些公共字段";
    // Type and firmware are set in all five rows, so an empty side is the sole cause of the
    // warning here.
    EXPECT_EQ(cap->contains(Level::Warn, kTarget, warning), std::string_view(c.side).empty());
    // Capturing from Debug upwards also shows that a complete context logs nothing at that level
    // or above.
    EXPECT_EQ(cap->lines().size(), std::string_view(c.side).empty() ? 1u : 0u);
  }
  ScopedCapture cap(Level::Warn);
  // Type 0 and an empty firmware version count as missing. The absent device mode does not appear
  // in the warning.
  report_connect("nameless", "SNT0", 0, "left", "", std::nullopt);
  EXPECT_TRUE(cap->contains(Level::Warn, kTarget,
                            "Telemetry: 设备 'nameless' 的连接上下文不完整 (device_type=0, device_side='left', "
                            "firmware_version='')，connect_open 将缺少这些公共字段"));
  ASSERT_TRUE(context::device_context("SNT0"));  // stored with what is known
}

TEST(TelemetryConnectContext, StoredOpenWithTheDigestAndTheNextConnectionNumber) {
  // The digest is written out as a literal, so a change in how serials are hashed shows up here
  // and not just as two calls agreeing with each other.
  EXPECT_EQ(serial_digest("SN0001"), "91cb49fdbb972afc4ae406884da95845643521e360a2fc7fa34c36b39a280536");
  report_connect("a", "SN0001", 2, "right", "1.0.0", 3);
  report_connect("b", "SN0002", 1, "left", "1.0.0", std::nullopt);
  const auto first = context::device_context("SN0001");
  const auto second = context::device_context("SN0002");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sn, serial_digest("SN0001"));
  EXPECT_EQ(first->device_type, 2);
  EXPECT_EQ(first->device_mode, std::optional<std::uint8_t>(3));
  EXPECT_FALSE(first->closed);
  EXPECT_EQ(second->device_mode, std::nullopt);
  // Connection numbers come from one sequence shared by the devices, not one per serial. The exact
  // step of 1 holds because no other connect happens between the two calls.
  EXPECT_EQ(second->connection_number, first->connection_number + 1);

  // A reconnect stores a fresh, open context under a new number.
  ASSERT_TRUE(report_disconnect("SN0001", DisconnectKind::Active).closed);
  // The closed context is still stored at this point. Connecting again replaces it without a
  // remove first, and the new firmware version shows that the fields are replaced too.
  report_connect("a", "SN0001", 2, "right", "1.0.1", 3);
  const auto again = context::device_context("SN0001");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->closed);
  EXPECT_EQ(again->firmware_version, "1.0.1");
  EXPECT_GT(again->connection_number, second->connection_number);

  context::remove("SN0001");
  EXPECT_EQ(context::device_context("SN0001"), std::nullopt);
  EXPECT_FALSE(report_disconnect("SN0001", DisconnectKind::Active).closed) << "no context: nothing is reported";
}

// The state of a device whose frames were (first power-on, latest power-on,
// last fall, active or not).
void follow(std::string_view serial, std::uint32_t first_on, std::uint32_t on, std::uint32_t last_fall,
            bool faults_active) {
  // The context is read without a check, so report_connect must have run for this serial. The
  // state is attached under the same connection number that both frames then carry.
  const auto n = context::device_context(serial)->connection_number;
  mtbf::attach(serial, n, 0x11);
  (void)mtbf::apply_frame(serial, n, {0, first_on, 0, 0, false}, {});
  // Codes go with the second frame alone, so the first frame sets the starting power-on time and
  // the second decides whether faults are active at the close.
  std::vector<std::string> codes;
  if (faults_active) codes.push_back("11-01-2208");
  (void)mtbf::apply_frame(serial, n, {600, on, 0, last_fall, false}, codes);
}

TEST(TelemetryDisconnectReport, ClosingReportFromTheHealthyState) {
  struct Case {
    const char* serial;
    std::uint32_t last_fall;
    bool faults_active;
    std::optional<std::uint32_t> healthy_sec;
  };
  // Healthy time runs from the later of first power-on and last fall to the latest power-on, and
  // does not go below zero. With 40 and 100: a fall at 70 gives 100 - 70 = 30, one at 150 gives 0,
  // and one at 10 gives 100 - 40 = 60. Active faults leave no report at all.
  for (const Case c : {Case{"SNH1", 70, false, 30}, Case{"SNH2", 150, false, 0}, Case{"SNH3", 10, false, 60},
                       Case{"SNH4", 70, true, std::nullopt}}) {
    SCOPED_TRACE(c.serial);
    report_connect("h", c.serial, 1, "left", "1.0.0", 0);
    follow(c.serial, 40, 100, c.last_fall, c.faults_active);
    const CloseReport r = report_disconnect(c.serial, DisconnectKind::Timeout);
    EXPECT_TRUE(r.closed);
    // Stops the test on a mismatch, since the block below reads both optionals once the report is
    // present.
    ASSERT_EQ(r.mtbf.has_value(), c.healthy_sec.has_value());
    if (r.mtbf) {
      EXPECT_EQ(r.mtbf->healthy_sec, *c.healthy_sec);
      // The second frame carries 600, which is reported as 600 / 60 = 10 minutes.
      EXPECT_EQ(r.mtbf->active_min, 10u);
      EXPECT_TRUE(r.mtbf->error_codes.empty());
    }
    EXPECT_EQ(mtbf::peek(c.serial), std::nullopt) << "the close takes the state out";
  }
  // No frame yet, or no state at all: the close alone.
  report_connect("h", "SNH5", 1, "left", "1.0.0", 0);
  // SNH5 has an attached state that has seen no frame, while SNH6 is never attached. Both must
  // still close, without a report.
  mtbf::attach("SNH5", context::device_context("SNH5")->connection_number, 0x11);
  report_connect("h", "SNH6", 1, "left", "1.0.0", 0);
  for (const char* serial : {"SNH5", "SNH6"}) {
    const CloseReport r = report_disconnect(serial, DisconnectKind::Error);
    EXPECT_TRUE(r.closed) << serial;
    EXPECT_FALSE(r.mtbf) << serial;
  }
}

TEST(TelemetryDisconnectReport, EightThreadsOneClose) {
  report_connect("race", "SNRACE", 1, "left", "1.0.0", 0);
  follow("SNRACE", 40, 100, 70, false);
  std::atomic<int> closes{0}, reports{0};
  // The barrier holds the threads until all eight have arrived, so that their disconnects overlap
  // instead of running one after another.
  std::barrier go(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      const CloseReport r = report_disconnect("SNRACE", DisconnectKind::Active);
      // The counters are atomic because the threads add to them at the same time. A second winner
      // would make a sum 2.
      closes += r.closed ? 1 : 0;
      reports += r.mtbf ? 1 : 0;
    });
  }
  // The lambdas refer to locals of this function, so the threads must end before the counts are
  // read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(reports.load(), 1);
  EXPECT_TRUE(context::device_context("SNRACE")->closed) << "a closed context stays readable";
}

TEST(TelemetryDisconnectReport, DeviceReportingOffDropsTheClosingReport) {
  // The variables are set for a child process, which runs the rest of the body, so other tests do
  // not see them. The force variable is set as well, to show that disabling wins over it.
  if (!kivo_testing::in_child_with_env({"KIVO_DEVICE_TELEMETRY_DISABLE=1", "KIVO_DEVICE_TELEMETRY_FORCE=1"})) return;
  report_connect("off", "SNOFF", 1, "left", "1.0.0", 0);
  // These are the values of the SNH1 row, which would give a report of 30 healthy seconds. Its
  // absence below therefore comes from the switch, while the close itself still counts.
  follow("SNOFF", 40, 100, 70, false);
  const CloseReport r = report_disconnect("SNOFF", DisconnectKind::Active);
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(r.mtbf);
}

TEST(TelemetryConnectContext, TypeNames) {
  EXPECT_EQ(context::device_type_name(1), "glove");
  EXPECT_EQ(context::device_type_name(2), "hand2");
  EXPECT_EQ(context::device_type_name(3), "hand1");
  // Numbers outside 1 to 3 have no name. The empty text is what keeps the device type out of an
  // envelope.
  for (std::uint8_t t : {0, 4, 254}) EXPECT_EQ(context::device_type_name(t), "");
}

}  // namespace
}  // namespace kivo_sdk::telemetry
