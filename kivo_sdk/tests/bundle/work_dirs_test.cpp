// The sweep of the work directories that replacements killed in their middle
// leave beside a directory of user data.
#include "kivo_sdk/bundle/work_dirs.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "holding_child.hpp"
#include "kivo_testing/sdk/bundle_fixture.hpp"

namespace kivo_sdk::bundle {
namespace {

using namespace kivo_sdk::bundle::testing;
using kivo_sdk::testing::read_text;

constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

std::string work_name(const std::string& name, const std::string& kind) {
  return "." + name + "." + kind + "." + kUuid;
}

TEST(BundleWorkDirs, AbandonedOnesGoHeldOnesAndOtherNamesStay) {
  kivo_testing::TempDir dir("kivo_work_dirs_");
  const fs::path& p = dir.path();
  write_text(p / "model/contact.json", "live");
  write_text(p / "run_1/step1.bag", "live run");
  // Left by killed replacements: a half-built model, the old run of a
  // finished swap, and a run moved aside beside its replacement.
  write_text(p / work_name("model", "partial") / "contact.npz", "half");
  write_text(p / work_name("run_1", "old") / "step1.bag", "older run");
  write_text(p / ("." + std::string("run_2.partial.") + kUuid) / "step1.bag", "half a run");
  // Not work directories: another kind, a short id, a name without its
  // dot, and a plain file and a link of a work directory's name.
  const std::vector<std::string> others = {work_name("model", "backup"), ".model.partial.0123", "model.partial"};
  for (const std::string& name : others) write_text(p / name / "f", "keep");
  write_text(p / work_name("run_3", "partial"), "a file");
  fs::create_directory_symlink(p / "model", p / work_name("link", "partial"));

  const kivo_sdk::testing::HoldingChild live([&] {
    static std::optional<files::HeldDir> held;
    auto made = make_partial_work_dir(p / "model");
    if (!made) return false;
    held.emplace(std::move(*made));
    return true;
  });
  ASSERT_TRUE(live.ready());
  std::vector<std::string> expected;
  for (const std::string& name : names_in(p))
    if (name.starts_with(".model.partial.") && name != work_name("model", "partial") && name.size() > 20)
      expected.push_back(name);
  ASSERT_EQ(expected.size(), 1u) << "the live replacement's";

  const auto removed = remove_abandoned_work_dirs(p);
  EXPECT_EQ(removed.size(), 3u);
  expected.insert(expected.end(), others.begin(), others.end());
  for (const std::string& name : {work_name("run_3", "partial"), work_name("link", "partial")})
    expected.push_back(name);
  expected.insert(expected.end(), {"model", "run_1"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(p), expected);
  EXPECT_EQ(read_text(p / "run_1/step1.bag"), "live run");
  EXPECT_EQ(read_text(p / "model/contact.json"), "live");
}

// A run moved aside by a replacement killed before the new one was put in
// its place is the only copy: it goes back, not away.
TEST(BundleWorkDirs, AnOldVersionWithoutItsDirectoryIsPutBack) {
  kivo_testing::TempDir dir("kivo_work_dirs_");
  const fs::path& p = dir.path();
  write_text(p / work_name("run_1", "old") / "step1.bag", "the only copy");
  write_text(p / work_name("run_1", "partial") / "step1.bag", "half of the new one");
  EXPECT_EQ(remove_abandoned_work_dirs(p), std::vector<fs::path>{p / work_name("run_1", "partial")});
  EXPECT_EQ(names_in(p), std::vector<std::string>{"run_1"});
  EXPECT_EQ(read_text(p / "run_1/step1.bag"), "the only copy");
}

}  // namespace
}  // namespace kivo_sdk::bundle
