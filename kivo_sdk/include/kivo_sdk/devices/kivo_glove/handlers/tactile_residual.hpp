// tactile_residual: per tactile frame of the glove, each taxel's reading
// minus what the user's contact model predicts for the current hand pose
// (the joint angles of hand_joint_angles, through the glove's joint-angle
// cache). The residual and its score go to the glove's residual cache for
// tactile_binary before the residual is published. A model that does not
// fit the 744-taxel array at start keeps the task silent (fail-closed) until
// a changed model loads; the model directory is checked every 30 frames. Log
// target "kivo_sdk::devices::kivo_glove::handlers::tactile_residual".
#pragma once

#include <array>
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
#include "kivo_tactile_calibrator/contact_model.hpp"
#include "kivo_tactile_calibrator/residual.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tactile_residual {

inline constexpr std::string_view kTarget = log_target::kGloveTactileResidualTarget;
inline constexpr std::size_t kOutputCapacity = 16;
inline constexpr std::uint64_t kMaxJointAgeUs = 150'000;
inline constexpr std::uint32_t kTimingWindow = 120;

using JointState = std::array<double, 20>;

// The model of a directory: the trained one, the untrained default when
// there is none, or why the directory's model cannot be used.
kivo::Result<kivo_tactile_calibrator::ContactModel, std::string> load_model(
    const std::optional<std::filesystem::path>& dir);

// The first four angles of the first five fingers, finger-major, when both
// times are set and the angles are at most 150 ms older than the frame.
std::optional<JointState> joint_state(const kivo_core::schemas::HandJointAngles* angles, std::uint64_t tactile_us);

// The task's state and its per-frame work.
class ResidualTask {
 public:
  // The model of the store's user and glove; an incompatible one is logged
  // and replaced by the default with the task fail-closed.
  explicit ResidualTask(const params::SdkParamStore& store);

  // For one decoded frame: the length check, the joint state, the model
  // poll, the residual (cached with its score) to publish, or nothing.
  std::optional<kivo_core::schemas::TactileResidual> on_frame(const kivo_core::schemas::TactileFrame& frame);
  // What the end of the task clears: the glove's cached residual.
  void finish() const;

  const std::string& device_sn() const noexcept { return sn_; }
  bool fail_closed() const noexcept { return fail_closed_; }
  // Why the model the task started with could not be used (empty when it
  // could).
  const std::string& load_error() const noexcept { return load_error_; }

 private:
  void poll_model();
  void add_timing(std::uint64_t micros);

  std::string sn_;
  ContactModelWatch watch_;
  bool fail_closed_ = false;  // before state_, whose initialiser may set it
  std::string load_error_;    // likewise
  kivo_tactile_calibrator::TactileResidualState state_;
  std::uint64_t timing_sum_us_ = 0;
  std::uint64_t timing_max_us_ = 0;
  std::uint32_t timing_steps_ = 0;
};

// The handler of tactile_residual (primary input: tactile). Never fails.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         ResidualTask task);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tactile_residual
