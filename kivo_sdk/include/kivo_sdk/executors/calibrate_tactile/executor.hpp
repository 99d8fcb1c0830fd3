// The "calibrate_tactile" operation of a glove: four poses recorded into
// bags (each confirmed through the prompt callback), the run checked, a
// contact model trained and, unless install=false, verified and installed as
// the SDK user's model. One run per glove at a time (a try-lock of the
// device's operation lock). Ends with a compact JSON summary. Log target
// "kivo_sdk::execute::executors::calibrate_tactile::real".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/device/operations.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/tactile/collect.hpp"
#include "kivo_sdk/tactile/dataset.hpp"
#include "kivo_tactile_calibrator/model_loader.hpp"

namespace kivo_sdk::executors::calibrate_tactile {

inline constexpr std::string_view kOperation = "calibrate_tactile";
inline constexpr std::string_view kLogTarget = log_target::kCalibrateTactileTarget;
inline constexpr std::string_view kSensitivityKey = "algorithms.tactile_binary.sensitivity";
inline constexpr std::array<std::string_view, 4> kPoses{"four_finger_L_thumb_in", "claw_curl", "abduction",
                                                        "finger_to_palm"};
inline constexpr double kMaxSecondsPerPose = 3600.0;
inline constexpr double kMaxEpochs = 10000.0;

struct TactileParams {
  float seconds_per_pose = 30.0f;
  std::uint32_t epochs = 60;
  bool install = true;
  std::optional<double> sensitivity;
};

// The parameters checked in order; Internal "calibrate_tactile: {rule}".
kivo::Result<TactileParams, SdkError> parse_params(const device::ExecuteContext& ctx);

// One calibrate_tactile per device: the device's operation lock, taken
// without waiting, released (and logged) when the guard goes.
class TactileCalibrationLock {
 public:
  static kivo::Result<TactileCalibrationLock, SdkError> acquire(const device::KivoDevice& glove);
  TactileCalibrationLock(TactileCalibrationLock&& o) noexcept
      : device_(std::move(o.device_)), guard_(std::exchange(o.guard_, std::nullopt)) {}
  TactileCalibrationLock& operator=(TactileCalibrationLock&&) = delete;
  ~TactileCalibrationLock();

 private:
  TactileCalibrationLock(std::string device, kivo_client::DeviceLock::Guard guard)
      : device_(std::move(device)), guard_(std::move(guard)) {}
  std::string device_;
  std::optional<kivo_client::DeviceLock::Guard> guard_;
};

// The quality warnings of a recording, in order: flat tactile, still joints,
// more than half of the frames dropped.
std::vector<std::string> check_pose_quality(const tactile::CollectOutcome& outcome);

// Internal "calibrate_tactile: SDK user changed during calibration" when the
// registry's current user is no longer `user_id`; then the store's own check.
kivo::Result<kivo::Unit, SdkError> check_user_unchanged(std::string_view user_id, const params::SdkParamStore& store);

SdkError aborted_error();
SdkError cancelled_error();

// The blocking steps the executor runs; each empty member takes the SDK's own.
struct Services {
  std::function<kivo::Result<tactile::CollectOutcome, SdkError>(const device::KivoDevice::Ptr&,
                                                                const tactile::CollectRequest&)>
      collect;
  std::function<kivo::Result<tactile::DatasetReport, SdkError>(std::string_view user, std::string_view sn,
                                                               const std::optional<std::string>& run)>
      check;
  std::function<kivo::Result<kivo_tactile_calibrator::TrainOutput, SdkError>(const tactile::TrainRequest&)> train;
  std::function<kivo_tactile_calibrator::TactileResult<kivo_tactile_calibrator::ContactModelCheck>(
      const std::filesystem::path&)>
      verify;
  std::function<kivo::Result<std::filesystem::path, SdkError>(std::string_view user, params::SdkParamStore::Ptr store,
                                                              std::string_view sn, const std::filesystem::path&)>
      promote;
};

device::OperationExecutor make_executor(Services services = {});
// Registers make_executor() for "calibrate_tactile", once per process.
void register_executor();

}  // namespace kivo_sdk::executors::calibrate_tactile
