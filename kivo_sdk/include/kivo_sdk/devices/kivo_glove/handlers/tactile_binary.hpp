// tactile_binary: per new residual of the glove, the contact map of the
// 24 x 31 array (1 contact, 0 none, -1 where the reading is below zero).
// The residual message only signals that the glove's residual cache holds a
// newer entry: the detector runs on the score kept there, with the
// thresholds of the user's contact model and the sensitivity parameter
// `algorithms.tactile_binary.sensitivity` (read every 10 messages). An
// incompatible model at start keeps the task silent until a changed model
// loads; the model directory is checked every 30 messages. Log target
// "kivo_sdk::devices::kivo_glove::handlers::tactile_binary".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/contact_model_watch.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/dependency_values.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_tactile_calibrator/contact_detector.hpp"
#include "kivo_tactile_calibrator/contact_model.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tactile_binary {

inline constexpr std::string_view kTarget = log_target::kGloveTactileBinaryTarget;
inline constexpr std::size_t kOutputCapacity = 16;
inline constexpr std::string_view kSensitivityKey = "algorithms.tactile_binary.sensitivity";
inline constexpr std::uint32_t kSensitivityReadEvery = 10;

// The detector parameters of a directory: the trained ones, the untrained
// ones (no taxel ever in contact) when there is no model, or why the
// directory's model cannot be used.
kivo::Result<kivo_tactile_calibrator::ContactNpzParams, std::string> load_params(
    const std::optional<std::filesystem::path>& dir);

// The sensitivity parameter: a float as is, an integer converted, anything
// else or nothing 1.0.
float read_sensitivity(const params::SdkParamStore& store);

class BinaryTask {
 public:
  explicit BinaryTask(params::SdkParamStore::Ptr store);

  // For one residual signal: the map of the glove's cached residual, or
  // nothing.
  std::optional<kivo_core::schemas::TactileBinary> on_residual();

  const std::string& device_sn() const noexcept { return store_->device_sn(); }
  bool fail_closed() const noexcept { return fail_closed_; }
  // Why the calibration the task started with could not be used (empty when
  // it could).
  const std::string& load_error() const noexcept { return load_error_; }
  float sensitivity() const noexcept { return sensitivity_; }

 private:
  void poll_model();

  params::SdkParamStore::Ptr store_;
  ContactModelWatch watch_;
  bool fail_closed_ = false;  // before detector_, whose initialiser may set it
  std::string load_error_;    // likewise
  kivo_tactile_calibrator::TactileContactDetector detector_;
  std::uint32_t reads_ = kSensitivityReadEvery;
  float sensitivity_ = 1.0f;
};

// The handler of tactile_binary (primary input: tactile_residual). Never fails.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         BinaryTask task);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tactile_binary
