// Preview of the bundles testing/python/hostile_bundles.py
// makes: the script has WritesSeed export a valid bundle (and a bag that
// breaks the contract), builds every hostile and valid variant from it, and
// has PreviewsEveryCase preview (and import) each against the status and
// text it lists.
// Without the script's variables both cases skip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kivo_sdk/bundle/export.hpp"
#include "kivo_sdk/bundle/extract.hpp"
#include "kivo_sdk/bundle/import.hpp"
#include "kivo_sdk/bundle/preview.hpp"
#include "kivo_sdk/bundle/staging.hpp"
#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_testing/sdk/bundle_fixture.hpp"
#include "kivo_testing/tactile_calibrator/model_fixtures.hpp"

namespace kivo_sdk::bundle {
namespace {

using namespace kivo_sdk::bundle::testing;
using kivo_sdk::testing::TempHome;
namespace tct = kivo_tactile_calibrator::testing;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Passes every call through and counts the bytes written to each file
// until it is closed: the largest file and the sum.
class CountingFileOps final : public kivo_core::FileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override { return real().open(path, flags, mode); }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    const ssize_t n = real().write(fd, data, size);
    if (n > 0) {
      std::lock_guard lock(mu_);
      open_[fd] += static_cast<std::uint64_t>(n);
      total_ += static_cast<std::uint64_t>(n);
      largest_ = std::max(largest_, open_[fd]);
    }
    return n;
  }
  int fsync(int fd) override { return real().fsync(fd); }
  int close(int fd) override {
    {
      std::lock_guard lock(mu_);
      open_.erase(fd);
    }
    return real().close(fd);
  }
  int rename(const char* from, const char* to) override { return real().rename(from, to); }
  int unlink(const char* path) override { return real().unlink(path); }

  std::uint64_t largest() const { return largest_; }
  std::uint64_t total() const { return total_; }

 private:
  static kivo_core::FileOps& real() { return kivo_core::posix_file_ops(); }
  std::mutex mu_;
  std::map<int, std::uint64_t> open_;
  std::uint64_t largest_ = 0, total_ = 0;
};

nlohmann::json item_json(const BundleItemReport& i) {
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
  return {i.component, opt(i.device_sn), opt(i.detail), std::string(state_text(i.state)),
          i.reason ? nlohmann::json(std::string(reason_text(*i.reason))) : nlohmann::json(nullptr)};
}

TEST(UserDataBundleHostile, WritesSeed) {
  const char* out = env("KIVO_BUNDLE_SEED_DIR");
  if (out == nullptr) GTEST_SKIP() << "run by hostile_bundles.py";
  TempHome home;
  UserData user("");
  user.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left, "left"));
  user.hand_model(home::HandSide::Right, usable_urdf(home::HandSide::Right, "right"));
  const auto model = home::user_contact_model_files("", "S1").value();
  ASSERT_TRUE(kivo_tactile_calibrator::publish_contact_model(model.dir, tct::safetensors_bytes(tct::mlp_tensors()),
                                                             tct::FixtureNpz{}.bytes(), {})
                  .ok());
  user.sensitivity("S1", "0.5");
  user.run("S1", "run_1", 3);
  const auto report = export_user_data("", fs::path(out) / "seed.zip");
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  tc::CalibrationBag wide = valid_bag(3, "fist");
  wide.tactile_cols = 32;
  ASSERT_TRUE(tc::write_calibration_bag(fs::path(out) / "cols32.bag", wide).ok());
}

TEST(UserDataBundleHostile, PreviewsEveryCase) {
  const char* cases_path = env("KIVO_BUNDLE_CASES");
  if (cases_path == nullptr) GTEST_SKIP() << "run by hostile_bundles.py";
  const nlohmann::json cases = nlohmann::json::parse(std::ifstream(cases_path));
  ASSERT_FALSE(cases.empty());
  for (const nlohmann::json& c : cases) {
    const std::string name = c.at("name");
    SCOPED_TRACE(name);
    TempHome home;
    kivo_testing::TempDir tmp("kivo_bundle_tmp_");
    const ScopedTmpdir tmpdir(tmp.path());
    CountingFileOps counting;
    kivo::Result<UserDataPreview, SdkError> preview = kivo::err(SdkError::Internal{"not run"});
    {
      const kivo_core::ScopedFileOps ops(counting);
      preview = preview_user_data(c.at("file").get<std::string>());
    }
    const int status = preview.ok() ? 0 : static_cast<int>(status_from_sdk_error(preview.error()));
    EXPECT_EQ(status, c.at("status").get<int>()) << (preview.ok() ? "ok" : preview.error().to_string());
    if (!preview.ok()) {
      const std::string text = preview.error().to_string();
      const std::string want = c.at("message");
      const std::string match = c.value("match", "exact");
      if (match == "exact") {
        EXPECT_EQ(text, want);
      }
      if (match == "prefix") {
        EXPECT_TRUE(text.starts_with(want)) << text << "\n does not start with\n" << want;
      }
    } else if (c.contains("items")) {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& i : preview->items) items.push_back(item_json(i));
      EXPECT_EQ(items, c.at("items"));
      EXPECT_EQ(preview->created_at, c.at("created_at").get<std::string>());
      EXPECT_EQ(preview->device_sns, c.at("devices").get<std::vector<std::string>>());
    }
    // The staging directory is gone, and nothing else was written.
    EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(tree(home.path()), std::vector<std::string>{});
    if (c.contains("max_file_written")) {
      EXPECT_LE(counting.largest(), c.at("max_file_written").get<std::uint64_t>());
    }
    if (c.contains("max_total_written")) {
      EXPECT_LE(counting.total(), c.at("max_total_written").get<std::uint64_t>());
    }
    // An import refuses what the preview refuses, with the same error and
    // before anything is written, and imports what it accepts. (The cases of
    // the size limits run the extraction a preview has just run.)
    if (!c.contains("max_file_written") && !c.contains("max_total_written")) {
      TempHome import_home;
      const auto imported = import_user_data(c.at("file").get<std::string>());
      const int import_status = imported.ok() ? 0 : static_cast<int>(status_from_sdk_error(imported.error()));
      EXPECT_EQ(import_status, status) << (imported.ok() ? "ok" : imported.error().to_string());
      if (!preview.ok() && !imported.ok()) {
        EXPECT_EQ(imported.error().to_string(), preview.error().to_string());
        EXPECT_EQ(tree(import_home.path()), std::vector<std::string>{});
      }
      // No staging directory beside the import's home.
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{import_home.path().filename().string()});
    }
    // What the refused archive left in its staging directory before the
    // directory went: never a link, device or FIFO.
    if (c.value("no_links", false)) {
      const StagingGuard staging = create_bundle_staging_dir().value();
      EXPECT_FALSE(extract_bundle_entries(c.at("file").get<std::string>(), staging.path()).ok());
      for (const auto& e : fs::recursive_directory_iterator(staging.path())) {
        const auto st = fs::symlink_status(e.path());
        EXPECT_TRUE(fs::is_regular_file(st) || fs::is_directory(st)) << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace kivo_sdk::bundle
