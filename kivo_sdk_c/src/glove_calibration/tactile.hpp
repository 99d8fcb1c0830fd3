// The blocking tactile calibration: the "calibrate_tactile" request built
// from the host's options, the two bridges from the operation to the host's
// callbacks, the run under its time limit and the reading of the
// operation's summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_rt/detail/wake.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/execute/feedback.hpp"
#include "kivo_sdk/execute/operation_table.hpp"
#include "kivo_sdk_c/glove_calibration.h"

namespace kivo_sdk_c::calibration {

// The progress sink: each report as a KivoTactileCalibrationProgress to the
// host; a non-zero answer (or a callback that throws) cancels the run.
struct TactileProgressBridge {
  kivo::rt::CancellationToken token;
  KivoTactileProgressCallback callback = nullptr;
  void* user_data = nullptr;

  void operator()(const kivo_sdk::execute::feedback::ExecuteFeedback& report) const;
};

// The prompt handler: each prompt as a KivoTactilePosePrompt to the host;
// its answer 0 is Continue, 1 Repeat, anything else (or a callback that
// throws) Abort. Without a callback every prompt is answered Continue.
struct TactilePromptBridge {
  KivoTactilePromptCallback callback = nullptr;
  void* user_data = nullptr;

  std::uint8_t operator()(const std::string& kind, const std::string& json) const;
};

// The state code of a tactile state text: collect 0, pose_ok 1, check 2,
// train 3, install 4, verify 5, done 6, anything else (or none) 255.
std::int32_t tactile_state_code(const std::optional<std::string>& state) noexcept;

// The request for "calibrate_tactile" on `device` with the options'
// parameters (seconds_per_pose, epochs, install and, with has_sensitivity,
// sensitivity) and the bridges of the given callbacks.
kivo_sdk::device::ExecuteContext tactile_request(kivo_sdk::device::KivoDevice::Ptr device,
                                                 const KivoTactileCalibrationOptions& options,
                                                 const KivoTactileCalibrationCallbacks* callbacks);

// The operation under `limit`: when the limit comes first the token is
// cancelled, the operation still awaited to its end and its result dropped
// for OperationTimeout.
kivo::rt::Task<kivo::Result<kivo_sdk::execute::ExecuteOutcome, kivo_sdk::SdkError>> tactile_calibration_task(
    kivo_sdk::device::ExecuteContext request, kivo::rt::Duration limit);

// The operation's summary, read member by member.
struct TactileSummary {
  std::uint64_t poses_collected = 0;
  std::vector<std::pair<std::string, std::uint32_t>> frames_per_pose;  // by name, byte order
  std::uint32_t epochs = 0;
  float best_val_loss = 0.0f;
  std::uint64_t alive_taxels = 0;
  float dead_pct = 0.0f;
  bool installed = false;
  std::optional<std::uint64_t> verified_alive_taxels;
  std::optional<std::string> model_dir;

  bool operator==(const TactileSummary&) const = default;
};

// The summary of the result text; the error is the message the host reads
// after "kivo_glove_calibrate_tactile_blocking: ".
kivo::Result<TactileSummary, std::string> parse_tactile_summary(std::string_view text);

// Fills `out` (which the caller zeroed) with new C copies; a name or
// directory holding a NUL byte becomes NULL. Throws std::bad_alloc when
// memory runs out (nothing is leaked, `out` stays zero).
void tactile_summary_to_c(const TactileSummary& summary, KivoTactileCalibrationSummary& out);

// Frees the pose names, the array and model_dir and sets them to NULL and 0.
void free_tactile_summary(KivoTactileCalibrationSummary& summary) noexcept;

}  // namespace kivo_sdk_c::calibration
