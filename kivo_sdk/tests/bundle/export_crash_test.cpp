// An exporting process killed at random moments never leaves a torn bundle:
// the export path holds a complete bundle, or (killed between moving the old
// file aside and moving the new one in) the old bundle waits in its backup.
#include <gtest/gtest.h>

#include <random>

#include "kivo_sdk/bundle/export.hpp"
#include "kivo_testing/killed_writer.hpp"
#include "kivo_testing/sdk/bundle_fixture.hpp"

namespace kivo_sdk::bundle {
namespace {

using namespace kivo_sdk::bundle::testing;
using kivo_sdk::testing::TempHome;

bool readable_bundle(const fs::path& path) {
  auto zip = kivo_formats::archive::ZipReader::open(path);
  if (!zip.ok() || zip->entries().empty() || zip->entries()[0].name != kManifestEntry) return false;
  for (std::size_t i = 0; i < zip->entries().size(); ++i)
    if (!zip->read_entry(i, kMaxEntryBytes).ok()) return false;
  auto text = zip->read_entry(0, kMaxEntryBytes).value();
  return parse_manifest(std::string(text.begin(), text.end())).ok();
}

TEST(BundleExportCrash, AKilledExportLeavesACompleteBundleOrItsBackup) {
  TempHome home;
  UserData data("");
  data.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left, std::string(20000, 'x')));
  data.model("GL-1");
  data.run("GL-1", "run_1", 40);
  const fs::path dir = home.path() / "out";
  const fs::path out = dir / "x.zip";
  ASSERT_TRUE(export_user_data("", out).ok());

  std::mt19937 gen(95);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int kill_no = 0; kill_no < 60; ++kill_no) {
    // Odd kills come after at least one whole export.
    ASSERT_GE(kivo_testing::run_and_kill_writer([&out](int) { return export_user_data("", out).ok(); }, kill_no % 2,
                                                std::chrono::microseconds(delay_us(gen))),
              0)
        << "the writer stopped by itself";

    if (fs::exists(out)) {
      ASSERT_TRUE(readable_bundle(out)) << "kill " << kill_no;
    } else {
      // Killed between the two renames: the old bundle is the backup.
      int backups = 0;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".old")) {
          ++backups;
          ASSERT_TRUE(readable_bundle(e.path())) << name;
          fs::rename(e.path(), out);
        }
      }
      ASSERT_EQ(backups, 1) << "kill " << kill_no;
    }
    // What killed writers leave beside it is theirs, never the bundle.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != out) fs::remove(e.path());
  }
}

}  // namespace
}  // namespace kivo_sdk::bundle
