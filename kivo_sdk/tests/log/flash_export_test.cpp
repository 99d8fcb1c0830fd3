/*
 * Exercises the choice of a file name for a flash export and the move of a finished file to that
 * name. first_free_flash_export() returns a candidate number, which publish_flash_export() can
 * take as its starting point. The number may be out of date by then, so publishing has to find
 * collisions itself.
 */
#include "kivo_sdk/log/flash_export.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace kivo_sdk::log {
namespace {

using kivo_sdk::testing::TempDir;
using kivo_sdk::testing::write_file;

// Candidate 1 carries no number, so the first suffix seen on disk is "-2".
TEST(FlashExportPath, NamesTheCandidates) {
  EXPECT_EQ(flash_export_name("SN1", "T", 1), "flash_SN1_T.jsonl");
  EXPECT_EQ(flash_export_name("SN1", "T", 2), "flash_SN1_T-2.jsonl");
  EXPECT_EQ(flash_export_name("SN1", "T", 1000), "flash_SN1_T-1000.jsonl");
}

TEST(FlashExportPath, PublishesUnderTheFirstFreeNameWithoutReplacingAny) {
  TempDir dir;
  EXPECT_EQ(first_free_flash_export(dir.path(), "SN1", "T").value(), 1);
  write_file(dir / "done", "one");
  EXPECT_EQ(publish_flash_export(dir / "done", dir.path(), "SN1", "T").value(), dir / "flash_SN1_T.jsonl");
  EXPECT_FALSE(std::filesystem::exists(dir / "done"));
  // The first name taken since the check: the next free one, the taken one
  // left as it was.
  write_file(dir / "flash_SN1_T-2.jsonl", "{}");
  EXPECT_EQ(first_free_flash_export(dir.path(), "SN1", "T").value(), 3);
  // Takes candidate 3 after the search returned it. Publishing from 3 must then step to 4, and the
  // contents read back below show that no earlier file was overwritten.
  write_file(dir / "flash_SN1_T-3.jsonl", "late");
  write_file(dir / "done", "two");
  EXPECT_EQ(publish_flash_export(dir / "done", dir.path(), "SN1", "T", 3).value(), dir / "flash_SN1_T-4.jsonl");
  EXPECT_EQ(kivo_sdk::testing::read_file(dir / "flash_SN1_T.jsonl"), "one");
  EXPECT_EQ(kivo_sdk::testing::read_file(dir / "flash_SN1_T-2.jsonl"), "{}");
  EXPECT_EQ(kivo_sdk::testing::read_file(dir / "flash_SN1_T-3.jsonl"), "late");
  EXPECT_EQ(kivo_sdk::testing::read_file(dir / "flash_SN1_T-4.jsonl"), "two");
}

TEST(FlashExportPath, AllCandidatesTaken) {
  TempDir dir;
  write_file(dir / "flash_S_T.jsonl", "");
  // Starts at 2 because the plain name above is candidate 1; together they fill all 1000.
  for (int k = 2; k <= 1000; ++k) write_file(dir / fmt::format("flash_S_T-{}.jsonl", k), "");
  auto r = first_free_flash_export(dir.path(), "S", "T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::file_exists);
  EXPECT_EQ(r.error().text(), "flash_S_T: all 1000 candidate file names are taken");
  write_file(dir / "done", "x");
  auto p = publish_flash_export(dir / "done", dir.path(), "S", "T", 1000);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "flash_S_T: all 1000 candidate file names are taken");
  EXPECT_FALSE(std::filesystem::exists(dir / "flash_S_T-1001.jsonl"));
  // A failed publish leaves the source in place, so the exported data is still there for the
  // caller.
  EXPECT_TRUE(std::filesystem::exists(dir / "done"));
}

TEST(FlashExportPath, OtherErrorsComeBackAtOnce) {
  TempDir dir;
  write_file(dir / "plain", "x");
  auto r = first_free_flash_export(dir / "plain", "S", "T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::not_a_directory);
  // A missing source must not be mistaken for a taken name, or the search would run through every
  // candidate and report file_exists.
  auto p = publish_flash_export(dir / "missing", dir.path(), "S", "T");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kivo_sdk::log
