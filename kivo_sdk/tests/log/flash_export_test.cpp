#include "kivo_sdk/log/flash_export.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace kivo_sdk::log {
namespace {

using kivo_sdk::testing::TempDir;
using kivo_sdk::testing::write_file;

TEST(FlashExportPath, TakesTheFirstFreeCandidate) {
  TempDir dir;
  auto first = reserve_flash_export_path(dir.path(), "SN1", "2026-03-01_101500");
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value(), dir / "flash_SN1_2026-03-01_101500.jsonl");
  EXPECT_TRUE(std::filesystem::is_regular_file(first.value()));
  EXPECT_EQ(std::filesystem::file_size(first.value()), 0u);
  write_file(dir / "flash_SN1_2026-03-01_101500-2.jsonl", "{}");
  auto third = reserve_flash_export_path(dir.path(), "SN1", "2026-03-01_101500");
  ASSERT_TRUE(third);
  EXPECT_EQ(third.value(), dir / "flash_SN1_2026-03-01_101500-3.jsonl");
  EXPECT_EQ(kivo_sdk::testing::read_file(dir / "flash_SN1_2026-03-01_101500-2.jsonl"), "{}");
}

TEST(FlashExportPath, AllCandidatesTaken) {
  TempDir dir;
  write_file(dir / "flash_S_T.jsonl", "");
  for (int k = 2; k <= 1000; ++k) write_file(dir / fmt::format("flash_S_T-{}.jsonl", k), "");
  auto r = reserve_flash_export_path(dir.path(), "S", "T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::file_exists);
  EXPECT_EQ(r.error().text(), "flash_S_T: all 1000 candidate file names are taken");
  EXPECT_FALSE(std::filesystem::exists(dir / "flash_S_T-1001.jsonl"));
}

TEST(FlashExportPath, OtherErrorsComeBackAtOnce) {
  TempDir dir;
  write_file(dir / "plain", "x");
  auto r = reserve_flash_export_path(dir / "plain", "S", "T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::not_a_directory);
}

}  // namespace
}  // namespace kivo_sdk::log
