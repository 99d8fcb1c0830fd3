/*
 * Pins the exact text of an SDK log line, from timestamp to newline, and the choice of output by
 * the end of a record's target. The line tests fix the time zone through the environment of a
 * child process, because the timestamp is in local time.
 */
#include "kivo_sdk/log/line_format.hpp"

#include <gtest/gtest.h>

#include "kivo_testing/rerun.hpp"

namespace kivo_sdk::log {
namespace {

using namespace std::chrono;

// 2026-01-31 12:05:09 UTC.
const SystemTime kT = sys_days(year(2026) / January / 31) + hours(12) + minutes(5) + seconds(9) + milliseconds(870);

TEST(SdkLogLine, HasTheFixedShapeInLocalTime) {
  // The body runs only where this call returns true, under the given TZ. POSIX reverses the sign,
  // so "XYZ-2" turns 12:05:09 UTC into 14:05:09; the 870 milliseconds are cut, not rounded up.
  if (!kivo_testing::in_child_with_env({"TZ=XYZ-2"})) return;  // two hours east of UTC, no tz data needed
  EXPECT_EQ(sdk_log_line(Level::Warn, "x", kT), "[2026-01-31T14:05:09 WARN  kivo_sdk] x\n");
}

TEST(SdkLogLine, PadsEveryLevelNameToFiveCharacters) {
  if (!kivo_testing::in_child_with_env({"TZ=UTC0"})) return;
  struct Case {
    Level level;
    const char* line;
  };
  const Case cases[] = {
      {Level::Error, "[2026-01-31T12:05:09 ERROR kivo_sdk] m\n"},
      {Level::Warn, "[2026-01-31T12:05:09 WARN  kivo_sdk] m\n"},
      {Level::Info, "[2026-01-31T12:05:09 INFO  kivo_sdk] m\n"},
      {Level::Debug, "[2026-01-31T12:05:09 DEBUG kivo_sdk] m\n"},
      {Level::Trace, "[2026-01-31T12:05:09 TRACE kivo_sdk] m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sdk_log_line(c.level, "m", kT), c.line);
}

TEST(SdkLogLine, KeepsTheMessageUnchanged) {
  if (!kivo_testing::in_child_with_env({"TZ=UTC0"})) return;
  // The braces would be consumed if the message were ever used as a format string.
  EXPECT_EQ(sdk_log_line(Level::Info, "a {} b\tc", kT), "[2026-01-31T12:05:09 INFO  kivo_sdk] a {} b\tc\n");
}

// The mark counts only as the last part after a "::"; alone or in the middle of a path it is an
// ordinary name.
TEST(LogRoute, FollowsTheTargetSuffix) {
  EXPECT_EQ(route_for_target("kivo_sdk::error_codes::file_only"), LogRoute::FileOnly);
  EXPECT_EQ(route_for_target("kivo_sdk::error_codes::terminal_only"), LogRoute::TerminalOnly);
  EXPECT_EQ(route_for_target("kivo_sdk::error_codes"), LogRoute::Both);
  EXPECT_EQ(route_for_target("file_only"), LogRoute::Both);
  EXPECT_EQ(route_for_target("kivo_sdk::file_only::x"), LogRoute::Both);
}

}  // namespace
}  // namespace kivo_sdk::log
