// The bags of one tactile calibration run: where the run is, what is wrong
// with it (check_dataset), and the contact model trained from it (train).
// Blocking; callers run them on blocking workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_tactile_calibrator/contact_training.hpp"

namespace kivo_sdk::tactile {

inline constexpr std::string_view kTrainedModelDir = "trained_model";
inline constexpr std::uint64_t kMinTrainingSamples = 100;

struct BagReport {
  std::string name;  // the file name, "<bag>" without one
  std::string pose;
  std::string hand_side;
  std::uint32_t frames = 0;
  bool readable = false;
  bool monotonic = false;
  bool flat = false;
  bool joints_vary = false;
};

struct DatasetReport {
  std::vector<BagReport> bags;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::uint64_t readable_bags = 0;
  std::uint64_t total_samples = 0;
  bool all_monotonic = true;
  bool all_flat = false;
  bool static_joints = false;
};

// The glove's calibration-data directory of the user, or `run_path` below it
// (an absolute one as it is).
kivo::Result<std::filesystem::path, SdkError> resolve_run_dir(std::string_view user_id, std::string_view sn,
                                                              const std::optional<std::string>& run_path);

// Every bag of the run inspected; only the run directory's resolution fails.
kivo::Result<DatasetReport, SdkError> check_dataset(std::string_view user_id, std::string_view sn,
                                                    const std::optional<std::string>& run_path);

struct TrainRequest {
  std::string user_id;
  std::string sn;
  std::optional<std::string> run_path;
  std::uint32_t max_epoch = 60;
  std::function<void(const kivo_tactile_calibrator::TrainProgress&)> progress;
  std::function<bool()> cancelled;
};

// The run's bags trained into run/trained_model.
kivo::Result<kivo_tactile_calibrator::TrainOutput, SdkError> train(const TrainRequest& request);

}  // namespace kivo_sdk::tactile
