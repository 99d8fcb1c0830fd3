/*
 * Pins the exact wording of the fault texts: code strings, file record lines, history lines,
 * terminal sentences and summary entries. The functions get a domain byte, component ids and a
 * code; the domain and code lead to a catalogue entry that supplies the name, level and advice.
 * Codes without an entry get fixed fallback texts and the error level, while test-only codes yield
 * no record line at all. Where a catalogue text is long, the expected string is built from the
 * entry itself, so that the layout is tested and not the prose.
 */
#include "kivo_sdk/error_codes/fault_text.hpp"

#include <gtest/gtest.h>

#include "error_codes/glove_codes.hpp"
#include "kivo_core/schemas/records.hpp"

namespace kivo_sdk::error_codes {
namespace {

// The domain byte is also the first field of the printed code, as in 11-21-2208 for the glove and
// 01-07-1002 for the hand.
constexpr std::uint8_t kGlove = 0x11;
constexpr std::uint8_t kHand2 = 0x01;
using test_codes::kEmfAdcFailed;
using test_codes::kImuDegraded;
using test_codes::kTestWarning;
constexpr std::uint16_t kMultipleOvercurrent = 0x3202;  // joint, fatal
// Must stay absent from both catalogues, because the fallback checks for glove and hand rely on
// it.
constexpr std::uint16_t kUncatalogued = 0x7777;

TEST(FaultText, CodeTexts) {
  // The id is printed in decimal and the code in hex: id 21 stays 21, not 15. Ids are padded to
  // two digits and codes to four upper-case ones, so 5 and 0x00ab give 05 and 00AB.
  EXPECT_EQ(error_code_text(kGlove, 21, 0x2208), "11-21-2208");
  EXPECT_EQ(error_code_text(kHand2, 7, 0x1002), "01-07-1002");
  EXPECT_EQ(error_code_text(kGlove, 5, 0x00ab), "11-05-00AB");
  const std::uint8_t ids[] = {20, 21};
  EXPECT_EQ(fault_code_text(kGlove, ids, 0x2208), "E-11-20/21-2208");
  const std::uint8_t one[] = {5};
  EXPECT_EQ(fault_code_text(kHand2, one, 0x3202), "E-01-05-3202");
}

TEST(FaultText, NamesAndLevels) {
  EXPECT_EQ(fault_name(kGlove, kEmfAdcFailed), "EmfAdcFailed");
  EXPECT_EQ(fault_name(kGlove, kUncatalogued), "Unknown");
  EXPECT_EQ(fault_log_level(kivo_core::glove_fault_info(kImuDegraded)), Level::Warn);
  EXPECT_EQ(fault_log_level(kivo_core::glove_fault_info(kEmfAdcFailed)), Level::Error);
  EXPECT_EQ(fault_log_level(kivo_core::joint_fault_info(kMultipleOvercurrent)), Level::Error);
  // A null entry stands for an uncatalogued code and ranks as an error, so an unknown fault is not
  // played down.
  EXPECT_EQ(fault_log_level(nullptr), Level::Error);
  EXPECT_TRUE(is_test_fault(kGlove, kTestWarning));
  EXPECT_FALSE(is_test_fault(kGlove, kEmfAdcFailed));
  // An unknown code does not count as a test code, otherwise its records would be suppressed.
  EXPECT_FALSE(is_test_fault(kGlove, kUncatalogued));
  EXPECT_EQ(module_name(20), "EMF_RX_THUMB");
  // Ids without a known module name fall back to the number.
  EXPECT_EQ(module_name(3), "MODULE_3");
  EXPECT_EQ(component_label(kHand2, 7), "F1S2");
  EXPECT_EQ(component_label(kHand2, 0), "SBOARD");
}

TEST(FaultText, DeviceTimes) {
  EXPECT_EQ(format_device_time(0), "uptime+0.000s");
  EXPECT_EQ(format_device_time(5'123'456), "uptime+5.123s");
  // Fractions are cut, not rounded: 999999999.999999 s prints as .999 and does not carry over into
  // the next second.
  EXPECT_EQ(format_device_time(999'999'999'999'999ULL), "uptime+999999999.999s");
  // The switch from uptime to calendar time lies at 10^15 microseconds. That is 10^9 seconds since
  // the Unix epoch, while one microsecond less still prints as uptime.
  EXPECT_EQ(format_device_time(1'000'000'000'000'000ULL), "2001-09-09T01:46:40.000Z");
  EXPECT_EQ(format_device_time(1'772'352'930'250'000ULL), "2026-03-01T08:15:30.250Z");
  EXPECT_EQ(format_device_time(9'223'372'036'854'775'808ULL), "9223372036854775808us");
  // 2^63 - 1 would still fit a signed 64-bit count, yet it is printed raw as well, so the limit
  // for dates lies below the signed range.
  EXPECT_EQ(format_device_time(9'223'372'036'854'775'807ULL), "9223372036854775807us");
}

TEST(FaultText, RecordLines) {
  const auto line = fault_record_line("SN0001", "active", kGlove, 21, kEmfAdcFailed);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->first, Level::Error);
  const auto* info = kivo_core::glove_fault_info(kEmfAdcFailed);
  EXPECT_EQ(line->second,
            fmt::format("SN0001 EMF_RX_INDEX state=active error=11-21-2208(EmfAdcFailed) component_id=21 desc={} "
                        "cause={} resolution={} clear_policy={}",
                        info->desc, info->cause, info->resolution, info->clear_policy));

  // The fallback covers the catalogue texts alone; the component label F0S5 is still resolved from
  // the hand's ids.
  const auto unknown = fault_record_line("SN9", "active_before_power_off", kHand2, 5, kUncatalogued);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->first, Level::Error);
  EXPECT_EQ(unknown->second,
            "SN9 F0S5 state=active_before_power_off error=01-05-7777(Unknown) component_id=5 desc=Unknown device "
            "fault code cause=Cause information is unavailable resolution=Update the SDK, or contact technical "
            "support with this code clear_policy=Unknown");

  // The opposite case: the module is unknown but the code is catalogued, so the warning level
  // still comes from the code.
  EXPECT_EQ(fault_record_line("SN1", "active", kGlove, 3, kImuDegraded)->first, Level::Warn);
  EXPECT_NE(fault_record_line("SN1", "active", kGlove, 3, kImuDegraded)->second.find("SN1 MODULE_3 state=active"),
            std::string::npos);
  // Callers have to check the result before using it, because a test-only code gives no line.
  EXPECT_FALSE(fault_record_line("SN1", "active", kGlove, 30, kTestWarning));

  const auto cleared = cleared_record_line("SN0001", kGlove, 20, kEmfAdcFailed);
  ASSERT_TRUE(cleared);
  // Clearing is logged at info even for an error code, and the line leaves out the description,
  // cause and resolution.
  EXPECT_EQ(*cleared, LeveledText(Level::Info,
                                  "SN0001 EMF_RX_THUMB state=cleared error=11-20-2208(EmfAdcFailed) "
                                  "component_id=20"));
  EXPECT_FALSE(cleared_record_line("SN0001", kGlove, 20, kTestWarning));
}

TEST(FaultText, HistoryLine) {
  kivo_core::schemas::HmsErrorHistoryEntry e{};
  e.component_id = 20;
  e.code = kEmfAdcFailed;
  e.active = false;
  e.count = 3;
  e.first_active_us = 5'123'456;
  e.last_active_us = 1'000'000'000'000'000ULL;
  // Zero means the fault has not cleared and prints as "none", although format_device_time(0)
  // alone would give uptime+0.000s.
  e.last_cleared_us = 0;
  const auto line = history_record_line("SN0001", e);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, LeveledText(Level::Info,
                               "SN0001 EMF_RX_THUMB state=history error=11-20-2208(EmfAdcFailed) component_id=20 "
                               "active=false count=3 first_active=uptime+5.123s "
                               "last_active=2001-09-09T01:46:40.000Z last_cleared=none"));
  e.last_cleared_us = 7'000'000;
  e.active = true;
  EXPECT_NE(history_record_line("SN0001", e)->second.find("active=true count=3"), std::string::npos);
  EXPECT_TRUE(history_record_line("SN0001", e)->second.ends_with("last_cleared=uptime+7.000s"));
  e.code = kTestWarning;
  EXPECT_FALSE(history_record_line("SN0001", e));
}

TEST(FaultText, Sentences) {
  const auto* info = kivo_core::glove_fault_info(kEmfAdcFailed);
  // The ids of the first group are unsorted and contain a duplicate; {21, 20, 21} has to come out
  // as 20/21, with the names in the same order.
  const SentenceGroup groups[] = {
      {kEmfAdcFailed, FaultSentenceKind::Active, {21, 20, 21}},
      {kEmfAdcFailed, FaultSentenceKind::Cleared, {20}},
      {kUncatalogued, FaultSentenceKind::ActiveBeforePowerOff, {3}},
      {kImuDegraded, FaultSentenceKind::EarlierSinceCleared, {30}},
  };
  const auto s = fault_sentences("SN0001", kGlove, groups);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], LeveledText(Level::Error, fmt::format("SN0001 {{Thumb EMF receiver, Index EMF receiver}} EMF "
                                                        "receiver ADC failed (E-11-20/21-2208). {}",
                                                        info->resolution)));
  // The literal sentences here spell out this description, so a changed catalogue text shows up as
  // its own failure.
  EXPECT_EQ(info->desc, "EMF receiver ADC failed");
  EXPECT_EQ(s[1], LeveledText(Level::Info,
                              "SN0001 {Thumb EMF receiver} EMF receiver ADC failed cleared "
                              "(E-11-20-2208)."));
  // Both active kinds end with the resolution, here the fallback advice. The cleared and
  // since-cleared kinds stop after the code and are logged at info.
  EXPECT_EQ(s[2], LeveledText(Level::Error,
                              "SN0001 {Module 3} Unknown device fault code was active before the last "
                              "power-off (E-11-03-7777). Update the SDK, or contact technical support "
                              "with this code."));
  EXPECT_EQ(s[3].first, Level::Info);
  EXPECT_EQ(s[3].second, fmt::format("SN0001 {{Palm IMU}} {}, earlier this power cycle and since cleared "
                                     "(E-11-30-0102).",
                                     kivo_core::glove_fault_info(kImuDegraded)->desc));

  const SentenceGroup hand[] = {{kMultipleOvercurrent, FaultSentenceKind::Active, {1, 0}}};
  const auto h = fault_sentences("H2", kHand2, hand);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].first, Level::Error);
  // Compares just the start, because the catalogue's resolution text follows. Ids {1, 0} are
  // sorted here as well.
  EXPECT_TRUE(
      h[0].second.starts_with("H2 {sboard, thumb_cmc_flex (F0S1)} Repeated-overcurrent lockout "
                              "(E-01-00/01-3202). "))
      << h[0].second;
}

TEST(FaultText, StillActiveEntries) {
  // The level is passed by reference and starts at warn; the call turns it into error as soon as
  // one group calls for that.
  Level level = Level::Warn;
  const StillActiveGroup warn_only[] = {{kImuDegraded, {31, 30, 30}}};
  EXPECT_EQ(still_active_entries(kGlove, warn_only, level), std::vector<std::string>{"E-11-30/31-0102 ImuDegraded"});
  EXPECT_EQ(level, Level::Warn);
  const StillActiveGroup mixed[] = {{kEmfAdcFailed, {21}}, {kImuDegraded, {30}}};
  EXPECT_EQ(still_active_entries(kGlove, mixed, level),
            (std::vector<std::string>{"E-11-21-2208 EmfAdcFailed", "E-11-30-0102 ImuDegraded"}));
  EXPECT_EQ(level, Level::Error);
  // The previous call left this at error, so without the reset the last check would pass whatever
  // the unknown code did.
  level = Level::Warn;
  const StillActiveGroup unknown[] = {{kUncatalogued, {1}}};
  EXPECT_EQ(still_active_entries(kGlove, unknown, level), std::vector<std::string>{"E-11-01-7777 Unknown"});
  EXPECT_EQ(level, Level::Error);
}

}  // namespace
}  // namespace kivo_sdk::error_codes
