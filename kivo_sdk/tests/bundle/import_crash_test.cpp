// An importing process killed at random moments never leaves a torn or
// missing component: the contact model directory loads and the run
// directory holds a complete run, the old or the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <random>

#include "holding_child.hpp"
#include "kivo_sdk/bundle/bag_contract.hpp"
#include "kivo_sdk/bundle/export.hpp"
#include "kivo_sdk/bundle/import.hpp"
#include "kivo_sdk/bundle/staging.hpp"
#include "kivo_sdk/bundle/work_dirs.hpp"
#include "kivo_sdk/home/home_env.hpp"
#include "kivo_sdk/tactile/promote.hpp"
#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_tactile_calibrator/model_loader.hpp"
#include "kivo_testing/faulty_file_ops.hpp"
#include "kivo_testing/killed_writer.hpp"
#include "kivo_testing/sdk/bundle_fixture.hpp"
#include "kivo_testing/tactile_calibrator/model_fixtures.hpp"

namespace kivo_sdk::bundle {
namespace {
namespace import_crash {

using namespace kivo_sdk::bundle::testing;
using kivo_sdk::testing::TempHome;
namespace tct = kivo_tactile_calibrator::testing;

bool model_loads(const fs::path& dir) {
  auto model = kivo_tactile_calibrator::load_contact_model_dir(dir);
  return model.ok() && model->has_value();
}

bool complete_run(const fs::path& dir) {
  std::vector<fs::path> bags;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!tc::inspect_calibration_bag(e.path()).ok()) return false;
    bags.push_back(e.path().filename());
  }
  return is_complete_run_dir("run_1", bags);
}

// A bundle of GL-1's contact model, sensitivity and one run at `bundle`,
// exported from a home of its own.
void export_sample_bundle(const fs::path& bundle) {
  {
    kivo_testing::TempDir other("kivo_sdk_home_a_");
    const home::ScopedHomeEnv home_a(other.path().string());
    UserData data("");
    const auto model = home::user_contact_model_files("", "GL-1").value();
    ASSERT_TRUE(kivo_tactile_calibrator::publish_contact_model(model.dir, tct::safetensors_bytes(tct::mlp_tensors()),
                                                               tct::FixtureNpz{}.bytes(), {})
                    .ok());
    data.sensitivity("GL-1", "0.5");
    data.run("GL-1", "run_1", 40);
    ASSERT_TRUE(export_user_data("", bundle).ok());
  }
}

// The names directly in `dir` that begin with `prefix`.
std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(dir))
    if (name.starts_with(prefix)) out.push_back(name);
  return out;
}
std::vector<std::string> hidden_in(const fs::path& dir) { return names_starting(dir, "."); }
std::vector<std::string> staging_in(const fs::path& dir) { return names_starting(dir, "kivo-user-data-"); }

// The sample bundle imported once into a home of its own, with a temporary
// directory of its own.
class BundleImportCrash : public ::testing::Test {
 protected:
  static fs::path made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(export_sample_bundle(bundle));
    ASSERT_TRUE(import_user_data(bundle).ok());
  }

  kivo_testing::TempDir work{"kivo_import_crash_"};
  const fs::path bundle = work.path() / "x.zip";
  const fs::path tmp = made(work.path() / "tmp");
  const ScopedTmpdir tmpdir{tmp};
  TempHome home;
  const fs::path model = home::user_contact_model_files("", "GL-1").value().dir;
  const fs::path tactile = model.parent_path();
  const fs::path cal = home::user_calibration_data_dir("", "GL-1").value();
};

TEST_F(BundleImportCrash, AKilledImportLeavesEveryComponentWhole) {
  std::mt19937 gen(97);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int kill_no = 0; kill_no < 40; ++kill_no) {
    // Odd kills come after at least one whole import.
    ASSERT_GE(kivo_testing::run_and_kill_writer([this](int) { return import_user_data(bundle).ok(); }, kill_no % 2,
                                                std::chrono::microseconds(delay_us(gen))),
              0)
        << "the writer stopped by itself";

    // The directories are swapped in one step: never gone, never torn.
    ASSERT_TRUE(model_loads(model)) << "kill " << kill_no;
    ASSERT_TRUE(complete_run(cal / "run_1")) << "kill " << kill_no;
  }
  // What the killed importers left, in the temporary directory and beside
  // the components, goes with the next import.
  ASSERT_TRUE(import_user_data(bundle).ok());
  EXPECT_EQ(staging_in(tmp), std::vector<std::string>{});
  EXPECT_EQ(hidden_in(tactile), std::vector<std::string>{});
  EXPECT_EQ(hidden_in(cal), std::vector<std::string>{});
}

// Killed at the swap of the contact model, an import leaves its staging
// directory and the new model's work directory; the next import removes
// them, and keeps those a live importer holds.
TEST_F(BundleImportCrash, WhatAKilledImportLeftGoesWithTheNextOne) {
  const kivo_sdk::testing::HoldingChild live([&] {
    static std::optional<StagingGuard> staging;  // the child's, until it exits
    static std::vector<files::HeldDir> held;
    auto made = create_bundle_staging_dir();
    auto beside_model = make_partial_work_dir(model);
    auto beside_run = make_partial_work_dir(cal / "run_1");
    if (!made || !beside_model || !beside_run) return false;
    staging.emplace(std::move(*made));
    held.push_back(std::move(*beside_model));
    held.push_back(std::move(*beside_run));
    return true;
  });
  ASSERT_TRUE(live.ready());
  const std::vector<std::string> live_staging = staging_in(tmp);
  const std::vector<std::string> live_model = hidden_in(tactile);
  const std::vector<std::string> live_run = hidden_in(cal);
  ASSERT_EQ(live_staging.size(), 1u);
  ASSERT_EQ(live_model.size(), 1u);
  ASSERT_EQ(live_run.size(), 1u);

  struct KillAtSwap final : kivo_testing::ForwardingFileOps {
    int exchange(const char*, const char*) override {
      ::kill(::getpid(), SIGKILL);
      return -1;
    }
  };
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KillAtSwap ops;
    const kivo_core::ScopedFileOps installed(ops);
    (void)import_user_data(bundle);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import exited with " << WEXITSTATUS(status);
  // Its staging directory and its new model, beside the live importer's.
  EXPECT_EQ(staging_in(tmp).size(), 2u);
  const std::vector<std::string> beside_model = hidden_in(tactile);
  ASSERT_EQ(beside_model.size(), 2u);
  for (const std::string& name : beside_model) EXPECT_TRUE(name.starts_with(".model.partial.")) << name;
  EXPECT_EQ(hidden_in(cal), live_run);

  ASSERT_TRUE(import_user_data(bundle).ok());
  EXPECT_TRUE(model_loads(model));
  EXPECT_TRUE(complete_run(cal / "run_1"));
  EXPECT_EQ(hidden_in(tactile), live_model);
  EXPECT_EQ(hidden_in(cal), live_run);
  EXPECT_EQ(staging_in(tmp), live_staging);
}

// A promotion killed between its two renames leaves the only copy of the
// model in its backup: an import puts it back before it builds the new one,
// so an import that fails then leaves that model, not none.
TEST_F(BundleImportCrash, AFailedImportAfterAKilledPromotionKeepsTheBackedUpModel) {
  fs::rename(model, tactile / tactile::kBackupDirName);
  struct RefuseNewModel final : kivo_testing::ForwardingFileOps {
    int open(const char* path, int flags, mode_t mode) override {
      if (std::string_view(path).find("/.model.partial.") != std::string_view::npos) {
        errno = EIO;
        return -1;
      }
      return ForwardingFileOps::open(path, flags, mode);
    }
  } refuse;
  {
    const kivo_core::ScopedFileOps installed(refuse);
    const auto imported = import_user_data(bundle);
    ASSERT_FALSE(imported.ok());
    EXPECT_TRUE(imported.error().to_string().find("failed to publish tactile model") != std::string::npos)
        << imported.error().to_string();
  }
  EXPECT_TRUE(model_loads(model));
  EXPECT_FALSE(fs::exists(tactile / tactile::kBackupDirName));
  EXPECT_EQ(hidden_in(tactile), std::vector<std::string>{});
}

}  // namespace import_crash
}  // namespace
}  // namespace kivo_sdk::bundle
