// The SDK home both bundle benchmarks work on: two gloves, each with a
// complete run of four bags of 10,000 frames (about 125 MB of bags per
// glove) and, when asked, a contact model of three 64 KiB files. Built in a
// temporary directory that goes with the object.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kivo_sdk/home/home_env.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_tactile_calibrator/calibration_bag.hpp"

namespace kivo_bench::users {

inline constexpr std::uint32_t kFrames = 10'000;

inline kivo_tactile_calibrator::CalibrationBag make_bag(std::string pose, std::uint32_t seed) {
  namespace tc = kivo_tactile_calibrator;
  tc::CalibrationBag b;
  b.pose = std::move(pose);
  b.hand_side = "left";
  b.recorded_at = "2026-12-19T07:00:00Z";
  b.frames = kFrames;
  b.t.resize(kFrames);
  b.qpos.resize(std::size_t{kFrames} * tc::kJoints);
  b.pressure.resize(std::size_t{kFrames} * tc::kTaxels);
  std::uint32_t x = seed;
  for (std::uint32_t i = 0; i < kFrames; ++i) b.t[i] = i * 0.01;
  for (auto& q : b.qpos) q = static_cast<double>((x = x * 1664525u + 1013904223u) >> 20) * 1e-4;
  // Sensor counts: mostly small values, as a lightly pressed glove gives.
  for (auto& p : b.pressure) p = static_cast<float>(((x = x * 1664525u + 1013904223u) >> 24) % 64) * 0.5f;
  return b;
}

enum class WithContactModel { No, Yes };

struct BundleHome {
  std::filesystem::path root;
  std::unique_ptr<kivo_sdk::home::ScopedHomeEnv> home;
  std::vector<std::filesystem::path> files;  // every file written, in order

  BundleHome(const char* name, WithContactModel model_files) {
    namespace fs = std::filesystem;
    std::string templ = "/tmp/" + std::string(name) + "_XXXXXX";
    root = ::mkdtemp(templ.data());
    home = std::make_unique<kivo_sdk::home::ScopedHomeEnv>(root.string());
    const char* poses[] = {"fist", "open", "pinch", "flat"};
    std::uint32_t seed = 1;
    for (const char* sn : {"GL-1", "GL-2"}) {
      if (model_files == WithContactModel::Yes) {
        const auto model = kivo_sdk::home::user_contact_model_files("", sn).value();
        fs::create_directories(model.dir);
        for (const char* file : {"contact.safetensors", "contact.npz", "contact.json"}) {
          std::ofstream(model.dir / file) << std::string(64 * 1024, 'm');
          files.push_back(model.dir / file);
        }
      }
      const fs::path run = kivo_sdk::home::user_calibration_data_dir("", sn).value() / "run_1";
      for (int step = 1; step <= 4; ++step) {
        const fs::path bag = run / ("step" + std::to_string(step) + "_" + poses[step - 1] + ".bag");
        if (!kivo_tactile_calibrator::write_calibration_bag(bag, make_bag(poses[step - 1], seed++)).ok()) std::abort();
        files.push_back(bag);
      }
    }
  }
  ~BundleHome() { std::filesystem::remove_all(root); }
  BundleHome(const BundleHome&) = delete;
  BundleHome& operator=(const BundleHome&) = delete;
};

}  // namespace kivo_bench::users
