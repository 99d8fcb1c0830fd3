// The process-wide logger setup, run in a child process of its own so that
// the logger it installs for good stays out of this one.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/error_codes/error_code_log.hpp"
#include "kivo_sdk/log/sdk_logger.hpp"
#include "kivo_testing/rerun.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::log {
namespace {

using kivo_sdk::testing::read_file;
using kivo_sdk::testing::TempDir;
using kivo_sdk::testing::write_file;

// Run by the test below in a child process.
TEST(SdkLoggerInit, DISABLED_Child) {
  sdk_logger::init(3);
  KIVO_INFO("kivo_sdk::manager", "hello from init");
  KIVO_DEBUG("kivo_sdk::manager", "not at debug");
  // This one line has to reach both the SDK log and error_codes.log, which the parent looks for
  // after the child has ended.
  error_codes::record(true, ::kivo::log::Level::Warn, "SN1 fault line");
  sdk_logger::init(5);  // once per process: changes nothing
  KIVO_DEBUG("kivo_sdk::manager", "still not at debug");
  // Lines still in the queue must be on disk before the process ends, since the parent reads the
  // files afterwards.
  sdk_logger::flush_pending();
}

// The old files are in place before the child starts, because the cleaning under test happens
// during its init().
TEST(SdkLoggerInit, InstallsTheFileLoggerAndCleansOldFiles) {
  TempDir home;
  const auto logs = home.path() / ".kivo" / "logs";
  std::filesystem::create_directories(logs);
  std::set<std::string> old;
  for (int d = 1; d <= 10; ++d) {
    old.insert(fmt::format("sdk_2020-01-{:02}.log", d));
    write_file(logs / fmt::format("sdk_2020-01-{:02}.log", d), "");
  }
  for (int d = 1; d <= 3; ++d) write_file(logs / fmt::format("device_2020-01-{:02}.bin", d), "");

  {
    // HOME moves the log folder into the temporary one. KIVO_LOG has no value here, unlike in the
    // next test, so the level passed to init() decides.
    kivo_testing::ChildRun child("SdkLoggerInit.DISABLED_Child", {"HOME=" + home.path().string(), "KIVO_LOG"});
    ASSERT_TRUE(child.passed());
  }

  std::set<std::string> sdk_files;
  std::filesystem::path today;
  std::size_t device_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("sdk_")) sdk_files.insert(name);
    // Finds the new file by ruling out the ones made above, so the test needs no knowledge of the
    // current date.
    if (name.starts_with("sdk_") && !old.contains(name)) today = e.path();
    if (name.starts_with("device_")) ++device_files;
  }
  ASSERT_FALSE(today.empty());
  // Ten old files and the new one make 11; keeping seven removes the days 01 to 04, so 04 is the
  // newest to go and 05 the oldest to stay.
  EXPECT_EQ(sdk_files.size(), 7u);  // today's and the six newest old ones
  EXPECT_FALSE(sdk_files.contains("sdk_2020-01-04.log"));
  EXPECT_TRUE(sdk_files.contains("sdk_2020-01-05.log"));
  EXPECT_EQ(device_files, 3u);

  const std::string text = read_file(today);
  EXPECT_NE(text.find("INFO  kivo_sdk] SDK log file: " + today.string() + "\n"), std::string::npos) << text;
  // The version is spelled out, so a change of it has to be made here too.
  EXPECT_NE(text.find("INFO  kivo_sdk] Kivo SDK 2026.10.26 ("), std::string::npos) << text;
  EXPECT_NE(text.find("INFO  kivo_sdk] hello from init\n"), std::string::npos);
  EXPECT_NE(text.find("WARN  kivo_sdk] SN1 fault line\n"), std::string::npos);
  // Both debug messages of the child contain this word. The second was logged after init(5), so
  // its absence shows that the later call did not raise the level.
  EXPECT_EQ(text.find("debug"), std::string::npos);
  EXPECT_NE(read_file(logs / "error_codes.log").find("WARN  kivo_sdk] SN1 fault line\n"), std::string::npos);
}

TEST(SdkLoggerInit, TheFilterVariableReplacesTheLevel) {
  TempDir home;
  {
    kivo_testing::ChildRun child("SdkLoggerInit.DISABLED_Child",
                                 {"HOME=" + home.path().string(), "KIVO_LOG=warn,kivo_sdk::manager=debug"});
    ASSERT_TRUE(child.passed());
  }
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(home.path() / ".kivo" / "logs")) {
    // The home folder is new, so the only sdk_ file expected is the one this child wrote.
    if (e.path().filename().string().starts_with("sdk_")) text = read_file(e.path());
  }
  // Level 3 alone would refuse these debug lines; they pass because the variable's entry for
  // kivo_sdk::manager is used in place of the number.
  EXPECT_NE(text.find("DEBUG kivo_sdk] not at debug\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DEBUG kivo_sdk] still not at debug\n"), std::string::npos);
  EXPECT_NE(text.find("WARN  kivo_sdk] SN1 fault line\n"), std::string::npos);
  EXPECT_EQ(text.find("SDK log file:"), std::string::npos);  // info of other targets is below "warn"
}

}  // namespace
}  // namespace kivo_sdk::log
