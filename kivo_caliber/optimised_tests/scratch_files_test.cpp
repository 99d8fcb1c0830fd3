// The calibration's own files: the temporary URDF file and the report's
// atomic write, with a writer killed in the middle of its writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kivo_caliber/atomic_file.hpp"
#include "kivo_caliber/temp_file.hpp"
#include "kivo_testing/killed_writer.hpp"
#include "kivo_testing/rerun.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_caliber {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t entry_count(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

bool in_child_process() { return std::getenv(kivo_testing::kChildTestEnv) != nullptr; }

// The test runs again in a child whose temporary directory is the parent's
// fresh one, which is empty afterwards.
TEST(TempFile, OwnersOnlyUniqueAndRemovedWithTheObject) {
  if (!in_child_process()) {
    kivo_testing::TempDir dir("kivo_caliber_tmp_");
    kivo_testing::in_child_with_env({"TMPDIR=" + dir.path().string()});
    EXPECT_EQ(entry_count(dir.path()), 0u);
    return;
  }
  const fs::path tmp = std::getenv("TMPDIR");
  fs::path kept;
  {
    auto a = TempFile::create(".urdf");
    auto b = TempFile::create(".urdf");
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(a->path().parent_path(), tmp);
    EXPECT_EQ(a->path().extension(), ".urdf");
    struct stat st {};
    ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(a->write("<robot/>"));
    ASSERT_TRUE(a->write("<robot name=\"x\"/>"));
    EXPECT_EQ(read_text(a->path()), "<robot name=\"x\"/>");
    TempFile moved = std::move(*a);
    kept = moved.path();
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(entry_count(tmp), 0u);
}

TEST(TempFile, AMissingDirectoryFailsWithTheSystemsMessage) {
  if (!in_child_process()) {
    kivo_testing::TempDir dir("kivo_caliber_tmp_");
    kivo_testing::in_child_with_env({"TMPDIR=" + (dir.path() / "missing").string()});
    return;
  }
  const auto f = TempFile::create(".urdf");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "No such file or directory");
}

TEST(AtomicFile, ReplacesAndLeavesNothingBehind) {
  kivo_testing::TempDir dir("kivo_caliber_report_");
  const fs::path target = dir / "right.md";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  ASSERT_TRUE(write_file_atomically(target, "second, longer"));
  EXPECT_EQ(read_text(target), "second, longer");
  EXPECT_EQ(entry_count(dir.path()), 1u);

  { std::ofstream(dir / "plain") << "x"; }
  const auto under_file = write_file_atomically(dir / "plain" / "r.md", "text");
  ASSERT_FALSE(under_file);
  EXPECT_NE(under_file.error().find("Not a directory"), std::string::npos) << under_file.error();
  // A directory in the target's place: the rename fails, the temporary goes.
  fs::create_directory(dir / "taken.md");
  fs::create_directory(dir / "taken.md" / "inside");
  const auto over_dir = write_file_atomically(dir / "taken.md", "text");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(entry_count(dir.path()), 3u);
}

// A writer killed at any point of its writes leaves the old or a whole new
// text, never a part.
TEST(AtomicFile, AKilledWriterLeavesAWholeText) {
  kivo_testing::TempDir dir("kivo_caliber_report_");
  const fs::path target = dir / "report.md";
  const std::string texts[2] = {std::string(1 << 20, 'a'), std::string((1 << 20) + 3, 'b')};
  ASSERT_TRUE(write_file_atomically(target, texts[0]));
  std::mt19937 rng(7);
  for (int kill_no = 0; kill_no < 20; ++kill_no) {
    // Kill it after a few finished writes, somewhere inside the next one.
    const int writes = std::uniform_int_distribution<int>(1, 4)(rng);
    ASSERT_GE(kivo_testing::run_and_kill_writer([&](int i) { return write_file_atomically(target, texts[i % 2]).ok(); },
                                                writes),
              writes)
        << "the writer stopped by itself";
    const std::string now = read_text(target);
    EXPECT_TRUE(now == texts[0] || now == texts[1]) << "kill " << kill_no << ": " << now.size() << " bytes";
    // What a killed writer leaves is its hidden temporary only.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name != "report.md") {
        EXPECT_EQ(name.rfind(".report.md.", 0), 0u) << name;
        fs::remove(e.path());
      }
    }
  }
}

}  // namespace
}  // namespace kivo_caliber
