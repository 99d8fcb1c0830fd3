/*
 * Checks the bags of a calibration run and trains a contact model from them. Both entry points
 * resolve the run directory the same way and read each bag in full. The function check_dataset
 * gathers what it finds into a report and carries on past bad bags, while train gives up at the
 * first bag it cannot read. Neither calls the other, so train does not apply the report's checks
 * on sample count, flatness or movement.
 */
#include "kivo_sdk/tactile/dataset.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/tactile/collect.hpp"

namespace kivo_sdk::tactile {
namespace {

namespace tc = kivo_tactile_calibrator;

SdkError internal(std::string text) { return SdkError::Internal{std::move(text)}; }

// Equal neighbours are allowed: 0, 0.01, 0.01 passes and 0, 0.02, 0.01 does not. Lists with fewer
// than two entries pass.
bool is_monotonic(const std::vector<double>& t) {
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i] < t[i - 1]) return false;
  }
  return true;
}

// Uses the same threshold as the tactile_flat result of run. NaN is skipped, and a list without a
// finite value counts as flat.
bool is_flat(const std::vector<float>& pressure) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (float v : pressure) {
    if (!std::isfinite(v)) continue;
    any = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return !any || hi - lo < 1e-6f;
}

}  // namespace

kivo::Result<std::filesystem::path, SdkError> resolve_run_dir(std::string_view user_id, std::string_view sn,
                                                              const std::optional<std::string>& run_path) {
  auto base = KIVO_TRY(home::user_calibration_data_dir(user_id, sn));
  if (!run_path) return base;
  std::filesystem::path p(*run_path);
  // A relative path is taken below the user's calibration directory for this device, not below the
  // working directory.
  return p.is_absolute() ? p : base / p;
}

// Returns an error only when the directory cannot be resolved. Other problems go into the report,
// so the caller must look at its errors even when the result is a success.
kivo::Result<DatasetReport, SdkError> check_dataset(std::string_view user_id, std::string_view sn,
                                                    const std::optional<std::string>& run_path) {
  const auto dir = KIVO_TRY(resolve_run_dir(user_id, sn, run_path));
  DatasetReport report;
  auto listed = tc::list_calibration_bags(dir);
  if (!listed) {
    report.errors.push_back(fmt::format("cannot read run directory {}: {}", dir.string(), listed.error().to_string()));
    report.all_monotonic = false;
    return report;
  }
  // The function goes on from here with nothing to loop over, and the totals stay as they were.
  if (listed->empty()) report.errors.push_back(fmt::format("no .bag files found in {}", dir.string()));
  bool all_flat = true;
  for (const auto& path : *listed) {
    BagReport r;
    r.name = path.filename().empty() ? std::string("<bag>") : path.filename().string();
    auto bag = tc::inspect_calibration_bag(path);
    if (!bag) {
      report.errors.push_back(fmt::format("{}: unreadable/invalid bag: {}", r.name, bag.error().to_string()));
      // An unreadable bag is still listed, but adds nothing to the sample total or to the count of
      // readable bags.
      report.bags.push_back(std::move(r));
      continue;
    }
    r.readable = true;
    r.pose = bag->pose;
    r.hand_side = bag->hand_side;
    r.frames = bag->frames;
    ++report.readable_bags;
    report.total_samples += bag->frames;
    r.monotonic = is_monotonic(bag->t);
    if (!r.monotonic) {
      report.warnings.push_back(fmt::format("{}: timestamps are not monotonic", r.name));
      report.all_monotonic = false;
    }
    r.flat = is_flat(bag->pressure);
    if (r.flat) {
      report.warnings.push_back(
          fmt::format("{}: tactile matrix has ~0 dynamic range (sensor dead / all-zero?)", r.name));
    } else {
      // One bag with a real range is enough to clear this, whereas a single bag with still joints
      // sets static_joints for the whole report.
      all_flat = false;
    }
    r.joints_vary = joints_vary(bag->qpos, bag->frames);
    if (!r.joints_vary) {
      report.warnings.push_back(fmt::format("{}: joints did not vary (hand_joint_angles missing or static?)", r.name));
      report.static_joints = true;
    }
    report.bags.push_back(std::move(r));
  }
  // With no readable bag all_flat is still true, so the count keeps an empty run from being called
  // flat.
  report.all_flat = report.readable_bags > 0 && all_flat;
  // The samples of all readable bags count together, so several short bags can reach the minimum.
  // Without a readable bag this message is left out, as other errors already explain the run.
  if (report.readable_bags > 0 && report.total_samples < kMinTrainingSamples) {
    report.errors.push_back(fmt::format("only {} paired samples across {} bag(s) — training needs ≥100",
                                        report.total_samples, report.readable_bags));
  }
  if (report.all_flat) {
    report.errors.push_back("every readable bag has an all-zero tactile matrix — check sensor/firmware/topic");
  }
  return report;
}

// Holds all bags in memory at once, as the trainer takes them as one list. Failures come back as
// Internal errors that name the stage, and for an unreadable bag its path too.
kivo::Result<tc::TrainOutput, SdkError> train(const TrainRequest& request) {
  const auto dir = KIVO_TRY(resolve_run_dir(request.user_id, request.sn, request.run_path));
  auto listed = tc::list_calibration_bags(dir);
  if (!listed) return kivo::err(internal(fmt::format("tactile train: list bags: {}", listed.error().to_string())));
  // Refused here, so the trainer is not started on an empty list.
  if (listed->empty()) return kivo::err(internal(fmt::format("tactile train: no .bag files in {}", dir.string())));
  std::vector<tc::CalibrationBag> bags;
  bags.reserve(listed->size());
  for (const auto& path : *listed) {
    auto bag = tc::inspect_calibration_bag(path);
    if (!bag) {
      return kivo::err(internal(fmt::format("tactile train: read {}: {}", path.string(), bag.error().to_string())));
    }
    bags.push_back(std::move(bag).value());
  }
  tc::TrainOptions options;
  options.max_epoch = request.max_epoch;
  options.progress = request.progress;
  options.cancel = request.cancelled;
  // The model directory lies inside the run directory, so each run has its own.
  auto trained = tc::train_contact_model_with_progress(bags, dir / kTrainedModelDir, request.sn, options);
  if (!trained) return kivo::err(internal(fmt::format("tactile calibration: {}", trained.error().to_string())));
  return std::move(trained).value();
}

}  // namespace kivo_sdk::tactile
