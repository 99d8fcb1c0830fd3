// An importing process killed at random moments never leaves a torn or
// missing component: the contact model directory loads and the run
// directory holds a complete run, the old or the new one.
#include <gtest/gtest.h>

#include <random>

#include "bundle_fixture.hpp"
#include "kivo_sdk/home/home_env.hpp"
#include "kivo_sdk/users/bundle/bag_contract.hpp"
#include "kivo_sdk/users/bundle/export.hpp"
#include "kivo_sdk/users/bundle/import.hpp"
#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_tactile_calibrator/model_loader.hpp"
#include "kivo_testing/killed_writer.hpp"
#include "model_fixtures.hpp"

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

TEST(BundleImportCrash, AKilledImportLeavesEveryComponentWhole) {
  kivo_testing::TempDir work("kivo_import_crash_");
  const fs::path bundle = work.path() / "x.zip";
  // The staging directories killed importers leave go with the work directory.
  fs::create_directories(work.path() / "tmp");
  const ScopedTmpdir tmpdir(work.path() / "tmp");
  {
    kivo_testing::TempDir other("kivo_sdk_home_a_");
    const ScopedHomeEnv home_a(other.path().string());
    UserData data("");
    const auto model = user_contact_model_files("", "GL-1").value();
    ASSERT_TRUE(kivo_tactile_calibrator::publish_contact_model(model.dir, tct::safetensors_bytes(tct::mlp_tensors()),
                                                               tct::FixtureNpz{}.bytes(), {})
                    .ok());
    data.sensitivity("GL-1", "0.5");
    data.run("GL-1", "run_1", 40);
    ASSERT_TRUE(export_user_data("", bundle).ok());
  }
  TempHome home;
  ASSERT_TRUE(import_user_data(bundle).ok());
  const fs::path model = user_contact_model_files("", "GL-1").value().dir;
  const fs::path tactile = model.parent_path();
  const fs::path cal = user_calibration_data_dir("", "GL-1").value();

  std::mt19937 gen(97);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int kill_no = 0; kill_no < 40; ++kill_no) {
    // Odd kills come after at least one whole import.
    ASSERT_GE(kivo_testing::run_and_kill_writer([&bundle](int) { return import_user_data(bundle).ok(); }, kill_no % 2,
                                                std::chrono::microseconds(delay_us(gen))),
              0)
        << "the writer stopped by itself";

    // The directories are swapped in one step: never gone, never torn.
    ASSERT_TRUE(model_loads(model)) << "kill " << kill_no;
    ASSERT_TRUE(complete_run(cal / "run_1")) << "kill " << kill_no;
    // What killed importers leave beside the components is theirs.
    for (const fs::path& dir : {tactile, cal})
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".")) fs::remove_all(e.path());
  }
}

}  // namespace import_crash
}  // namespace
}  // namespace kivo_sdk::bundle
