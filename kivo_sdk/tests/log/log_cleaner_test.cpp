/*
 * Fills temporary folders with dated log files, runs clean_log_dir() over them and compares what
 * is left. The return value is the number of files removed, and the limit applies to each prefix
 * on its own.
 */
#include "kivo_sdk/log/log_cleaner.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace kivo_sdk::log {
namespace {

using kivo_sdk::testing::TempDir;
using kivo_sdk::testing::write_file;

std::set<std::string> names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LogCleaner, KeepsTheSevenNewestDatesPerPrefix) {
  TempDir dir;
  for (int d = 1; d <= 10; ++d) write_file(dir / fmt::format("sdk_2026-02-{:02}.log", d), "x");
  for (int d = 1; d <= 3; ++d) write_file(dir / fmt::format("device_2026-02-{:02}.bin", d), "x");
  // Names the cleaner must leave alone: without a listed prefix, without a date, or with an
  // impossible one such as month 13.
  const std::set<std::string> foreign = {"error_codes.log",      "sdk_notes.txt",
                                         "sdk_2026-13-40.log",   "sdk_.log",
                                         "notes_2020-01-01.txt", "flash_SN1_2026-03-01_101500.jsonl"};
  for (const auto& n : foreign) write_file(dir / n, "x");
  // Its date is the oldest here, so it would be the first to go if directories were counted.
  std::filesystem::create_directory(dir / "sdk_2000-01-01.log");  // not a regular file

  // Ten sdk_ files less the seven kept makes 3; the three device_ files are under the limit.
  EXPECT_EQ(clean_log_dir(dir.path(), {"sdk_", "device_"}), 3u);

  std::set<std::string> expected = foreign;
  for (int d = 4; d <= 10; ++d) expected.insert(fmt::format("sdk_2026-02-{:02}.log", d));
  for (int d = 1; d <= 3; ++d) expected.insert(fmt::format("device_2026-02-{:02}.bin", d));
  expected.insert("sdk_2000-01-01.log");
  EXPECT_EQ(names(dir.path()), expected);
}

TEST(LogCleaner, FilesSharingADateCountSeparately) {
  TempDir dir;
  write_file(dir / "sdk_2026-02-01.log", "x");
  write_file(dir / "sdk_2026-02-01.log.old", "x");
  write_file(dir / "sdk_2026-02-02.log", "x");
  // Three files with a limit of 2 lose one. Counting distinct dates would find just two and remove
  // nothing.
  EXPECT_EQ(clean_log_dir(dir.path(), {"sdk_"}, 2), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "sdk_2026-02-02.log"));
  EXPECT_EQ(names(dir.path()).size(), 2u);
}

TEST(LogCleaner, AnUnreadableDirectoryRemovesNothing) {
  TempDir dir;
  write_file(dir / "plain", "x");
  EXPECT_EQ(clean_log_dir(dir / "plain", {"sdk_"}), 0u);
  EXPECT_EQ(clean_log_dir(dir / "missing", {"sdk_"}), 0u);
}

}  // namespace
}  // namespace kivo_sdk::log
