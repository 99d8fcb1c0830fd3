// What a finished IMU-mount calibration writes and returns: the rotations as
// imu_mount.* parameters of the user's store, the meta record with every
// step's quality figures, and the run's JSON summary. JSON objects are
// compact with their keys in ascending order; a non-finite number is null.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/execute/feedback.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/identification.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/options.hpp"
#include "kivo_sdk/params/param_store.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {

inline constexpr char kMetaKey[] = "imu_mount.meta";
inline constexpr char kPalmKey[] = "imu_mount.palm.b_palm_planted";

// Step name to its identification, iterated in ascending name order.
using StepResults = std::map<std::string, MountIdentification>;

std::array<double, 9> to_row_major(const Eigen::Matrix3d& m);
// The 9-float array value of a rotation, row 0 first.
toml::array mat3_to_toml_array(const Eigen::Matrix3d& m);

// The step's quality object of the meta record and the summary.
nlohmann::json quality_of(const MountIdentification& result);
// "step_done" with the attempt and the step's figures.
execute::feedback::ExecuteFeedback step_done_feedback(execute::feedback::ExecuteFeedback common, std::uint32_t attempt,
                                                      const MountIdentification& result);

struct RunRecord {
  const ImuMountOptions* options = nullptr;
  std::string user_id;  // the store's user at the start; empty: the default user
  std::string sn;
  std::string created;  // "%Y-%m-%dT%H:%M:%SZ", UTC
};

// The current UTC time in the record's form.
std::string utc_now_text();

// Checks the store is still bound to the run's user, sets every result and
// the meta record, saves the user's parameter file and returns the summary
// JSON text. Fails with the operation's execute error (0x4308, 0x4307); a
// failure after a set leaves the values set so far in the store, unsaved.
kivo::Result<std::string, SdkError> write_results(params::SdkParamStore& store, const RunRecord& run,
                                                  const StepResults& results);

}  // namespace kivo_sdk::executors::calibrate_imu_mount
