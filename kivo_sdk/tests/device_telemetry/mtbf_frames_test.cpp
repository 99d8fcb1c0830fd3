// The MTBF task's handling of fault-code frames: which codes count, the
// state it keeps and the report of a rising edge.
#include "kivo_sdk/device_telemetry/mtbf_frames.hpp"

#include <gtest/gtest.h>

#include "kivo_core/faults.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/error_codes/fault_text.hpp"
#include "kivo_sdk/telemetry/connection.hpp"
#include "kivo_sdk/telemetry/context.hpp"
#include "kivo_sdk/telemetry/device_source.hpp"
#include "kivo_sdk/telemetry/mtbf.hpp"
#include "kivo_testing/rerun.hpp"
#include "support/device_telemetry_frames.hpp"

namespace kivo_sdk::device_telemetry {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_sdk::testing::hms_codes_frame;
using kivo_sdk::testing::HmsFrameSpec;
using telemetry::mtbf::FaultState;

// Error-code domain that `error_code_domain` gives for device class 1. Attach, frames and expected
// texts in these tests use this one value, apart from the second domain 0x01 used to tell two
// attached states apart.
constexpr std::uint8_t kGlove = 0x11;

// A code of the glove catalogue that is (or is not) a "Warning", not a test code.
std::uint16_t glove_code(bool warning) {
  // Takes the first catalogue entry that is not a test code and whose severity agrees with the
  // flag, so the tests follow the catalogue instead of fixing code numbers.
  for (const auto& f : kivo_core::glove_fault_catalogue())
    if (!f.is_test && (f.severity == "Warning") == warning) return f.code;
  // The ASSERT macros return without a value and so do not compile here. This records the failure
  // and lets the function go on to return 0, a value that `reportable_codes` leaves out.
  ADD_FAILURE() << "no such glove code";
  return 0;
}

// The catalogue need not hold a test code. An empty result is no failure, and the caller then
// leaves that entry out of its frame.
std::optional<std::uint16_t> glove_test_code() {
  for (const auto& f : kivo_core::glove_fault_catalogue())
    if (f.is_test) return f.code;
  return std::nullopt;
}

// Searches downward from 0xFFFF for a code the catalogue does not know. The loop stops before 0,
// because 0 is left out of reports for its own reason and could not stand for an unknown code.
std::uint16_t unknown_glove_code() {
  for (std::uint16_t c = 0xFFFF; c > 0; --c)
    if (kivo_core::glove_fault_info(c) == nullptr) return c;
  return 0;
}

TEST(MtbfFrames, DomainOfEachDeviceClass) {
  EXPECT_EQ(error_code_domain(1), std::optional<std::uint8_t>(0x11));
  EXPECT_EQ(error_code_domain(2), std::optional<std::uint8_t>(0x01));
  for (std::uint8_t c : {0, 3, 254}) EXPECT_EQ(error_code_domain(c), std::nullopt);
}

TEST(MtbfFrames, ReportableCodesSkipWarningsTestCodesAndZero) {
  const std::uint16_t error = glove_code(false), warning = glove_code(true), unknown = unknown_glove_code();
  // Each pair is a number followed by a code, and both go into the expected text. The numbers
  // differ, so a code reported under the wrong one would show.
  HmsFrameSpec spec{.codes = {{3, error}, {4, warning}, {5, 0}, {6, unknown}}};
  if (auto test = glove_test_code()) spec.codes.emplace_back(7, *test);
  const auto frame = kivo_core::codec::decode_postcard<kivo_core::schemas::HmsCodesFrame>(hms_codes_frame(spec));
  ASSERT_TRUE(frame.ok());
  // The order of the frame is kept, 3 before 6, and a code missing from the catalogue still counts
  // as reportable.
  EXPECT_EQ(reportable_codes(kGlove, *frame),
            (std::vector<std::string>{error_codes::error_code_text(kGlove, 3, error),
                                      error_codes::error_code_text(kGlove, 6, unknown)}));
}

// A live connection of `serial` whose MTBF state is attached.
std::uint64_t live(const char* serial) {
  // The connect report comes first because it creates the context from which the connection number
  // is read. State is found by serial through free functions, so each test uses its own serial to
  // keep clear of the others.
  telemetry::report_connect("m", serial, 1, "left", "1.0.0", 0);
  const std::uint64_t n = telemetry::context::device_context(serial)->connection_number;
  // Attaches under the number just read. Frames must carry the same number, or `on_hms_codes`
  // ignores them.
  telemetry::mtbf::attach(serial, n, kGlove);
  return n;
}

// Follows one connection through a warning, an error on a rising edge, a continuing error and the
// close. The steps build on each other: the first power-on time checked later comes from the
// warning frame.
TEST(MtbfFrames, RisingEdgeReportsAtOnceAndWarningsLeaveTheDeviceHealthy) {
  const std::uint16_t error = glove_code(false), warning = glove_code(true);
  const std::uint64_t n = live("SNMF1");
  ASSERT_EQ(telemetry::mtbf::peek("SNMF1")->fault_state, FaultState::NoFrameYet);

  // Warnings only, even on a rising edge: healthy, no report.
  EXPECT_FALSE(on_hms_codes("SNMF1", n, kGlove,
                            hms_codes_frame({.power_on_total_s = 300,
                                             .power_on_s = 40,
                                             .fault_free_sec = 9,
                                             .fault_rising = true,
                                             .codes = {{2, warning}}})));
  auto s = telemetry::mtbf::peek("SNMF1");
  EXPECT_EQ(s->fault_state, FaultState::Healthy);
  EXPECT_EQ(s->first_power_on_s, 40u);

  // An error code on a rising edge: reported with the frame's fault-free time.
  const auto report = on_hms_codes("SNMF1", n, kGlove,
                                   hms_codes_frame({.power_on_total_s = 659,
                                                    .power_on_s = 55,
                                                    .fault_free_sec = 15,
                                                    .fault_rising = true,
                                                    .last_fall_s = 20,
                                                    .codes = {{2, error}}}));
  // Stops the test here if there is no report, since the lines below dereference it.
  ASSERT_TRUE(report);
  EXPECT_EQ(report->error_codes, std::vector<std::string>{error_codes::error_code_text(kGlove, 2, error)});
  EXPECT_EQ(report->healthy_sec, 15u);
  // The expected 10 fits 659 / 60 = 10.98 with the part minute dropped, not rounded up to 11.
  EXPECT_EQ(report->active_min, 10u);
  s = telemetry::mtbf::peek("SNMF1");
  EXPECT_EQ(s->fault_state, FaultState::FaultsActive);
  EXPECT_EQ(s->first_power_on_s, 40u) << "kept from the first frame";
  EXPECT_EQ(s->power_on_s, 55u);
  EXPECT_EQ(s->power_on_total_s, 659u);
  EXPECT_EQ(s->last_fall_s, 20u);

  // Still active, no edge: no report, and the close carries none.
  EXPECT_FALSE(on_hms_codes("SNMF1", n, kGlove, hms_codes_frame({.power_on_s = 60, .codes = {{2, error}}})));
  // Closes while the state is still FaultsActive, so there is no healthy stretch at the end to
  // report.
  const telemetry::CloseReport closed = telemetry::report_disconnect("SNMF1", telemetry::DisconnectKind::Active);
  EXPECT_TRUE(closed.closed);
  EXPECT_FALSE(closed.mtbf);
}

TEST(MtbfFrames, FramesOfAnotherConnectionOrUndecodableChangeNothing) {
  const std::uint64_t n = live("SNMF2");
  // This frame would give a report on the right connection, so an empty result below comes from
  // the number or the serial, not from the content.
  const auto rising = hms_codes_frame({.power_on_s = 5, .fault_rising = true, .codes = {{1, glove_code(false)}}});
  EXPECT_FALSE(on_hms_codes("SNMF2", n + 1, kGlove, rising));
  EXPECT_FALSE(on_hms_codes("SNMF-none", n, kGlove, rising));
  EXPECT_EQ(telemetry::mtbf::peek("SNMF2")->fault_state, FaultState::NoFrameYet);

  ScopedCapture cap(Level::Debug);
  // Three bytes end the frame early. The length also appears in the log line, which is written at
  // Debug and therefore needs a capture opened at that level.
  const std::vector<std::uint8_t> cut(rising.begin(), rising.begin() + 3);
  EXPECT_FALSE(on_hms_codes("SNMF2", n, kGlove, cut));
  EXPECT_TRUE(cap->contains(Level::Debug, telemetry::kDeviceTarget,
                            "[telemetry] hms_codes 帧解码失败 (3 字节): Hit the end of buffer, expected more data"));
  // A code count far beyond the frame's bytes fails before anything is
  // allocated: an empty header and four zero times, a false edge, then a
  // count of 2^32 - 1 codes.
  const std::vector<std::uint8_t> huge{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  // The count is a five-byte varint: four 0xFF bytes give 28 one bits and 0x0F the top four. It
  // ends the 13 bytes, so the first code finds no data and the error is the same as for the cut
  // frame.
  EXPECT_FALSE(on_hms_codes("SNMF2", n, kGlove, huge));
  EXPECT_TRUE(cap->contains(Level::Debug, telemetry::kDeviceTarget,
                            "[telemetry] hms_codes 帧解码失败 (13 字节): Hit the end of buffer, expected more data"));
  // Neither failed decode touched the state, which a later good frame can still treat as having
  // seen none.
  EXPECT_EQ(telemetry::mtbf::peek("SNMF2")->fault_state, FaultState::NoFrameYet);
}

TEST(MtbfFrames, AttachKeepsANewerConnectionsState) {
  // Numbers rank the connections. After 5, a late attach with 4 is ignored and a detach with 4
  // removes nothing, while 6 replaces the state together with its domain. Only a detach with the
  // current number clears it.
  telemetry::mtbf::attach("SNMF3", 5, kGlove);
  telemetry::mtbf::attach("SNMF3", 4, kGlove);
  EXPECT_EQ(telemetry::mtbf::peek("SNMF3")->connection_number, 5u);
  telemetry::mtbf::detach("SNMF3", 4);
  EXPECT_TRUE(telemetry::mtbf::peek("SNMF3"));
  telemetry::mtbf::attach("SNMF3", 6, 0x01);
  EXPECT_EQ(telemetry::mtbf::peek("SNMF3")->domain, 0x01);
  telemetry::mtbf::detach("SNMF3", 6);
  EXPECT_FALSE(telemetry::mtbf::peek("SNMF3"));
}

TEST(MtbfFrames, DeviceReportingOffKeepsTheStateButReportsNothing) {
  // The body runs only where the helper returns true. Both variables are set there, and the
  // missing report shows that FORCE does not undo DISABLE.
  if (!kivo_testing::in_child_with_env({"KIVO_DEVICE_TELEMETRY_DISABLE=1", "KIVO_DEVICE_TELEMETRY_FORCE=1"})) return;
  const std::uint64_t n = live("SNMF4");
  EXPECT_FALSE(on_hms_codes(
      "SNMF4", n, kGlove, hms_codes_frame({.power_on_s = 5, .fault_rising = true, .codes = {{1, glove_code(false)}}})));
  // The frame was still taken in: switching reports off holds back the report, not the change of
  // state.
  EXPECT_EQ(telemetry::mtbf::peek("SNMF4")->fault_state, FaultState::FaultsActive);
}

}  // namespace
}  // namespace kivo_sdk::device_telemetry
