// The "calibrate" operation of a glove: the wearer holds the calibration
// poses while the glove's emf_poses frames are collected (emf_poses forced to
// full rate meanwhile), the hand-model solver fits the collected frames, and
// the calibrated URDF becomes the current SDK user's hand model. Ends with a
// compact JSON summary, or an ExecuteError of the operation (0x41xx, 0x42xx).
// Log target "kivo_sdk::execute::executors::calibrate::entry".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_sdk/calibration_recording/recording.hpp"
#include "kivo_sdk/device/operations.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/executors/calibrate/emf_source.hpp"
#include "kivo_sdk/executors/calibrate/hand_model_solver.hpp"
#include "kivo_sdk/executors/calibrate/poses.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/params/param_value.hpp"
#include "kivo_sdk/types/handedness.hpp"
#include "kivo_sdk/users/user_info.hpp"

namespace kivo_sdk::executors::calibrate {

inline constexpr std::string_view kEntryLogTarget = log_target::kCalibrateEntryTarget;

// Which program asked for the run; its text goes with the run's record.
enum class RecordingSource : std::uint8_t { KivoCli = 0, KivoStudio = 1, KivoSdk = 2 };
std::string_view recording_source_text(RecordingSource s);

// Absent: kivo_sdk. Else exactly "kivo_cli", "kivo_studio" or "kivo_sdk"
// (0x410A otherwise).
kivo::Result<RecordingSource, SdkError> parse_recording_source(const params::ParamValue* value);
// The profile trimmed of white space, when it is "zuvezave" or "zuvezave2"
// (0x4106 for another text, 0x4107 for another type). Only validated.
kivo::Result<std::string, SdkError> parse_hand_profile(const params::ParamValue& value);
// 0x4108 for the default user.
kivo::Result<kivo::Unit, SdkError> require_named_user(const users::UserInfo& user);
// The table's poses whose names the solver requires, in table order; 0x4101
// naming the required poses the table lacks.
kivo::Result<std::vector<const CalibrationPose*>, SdkError> check_required_poses(std::span<const std::string> required);
// 0x4103 once the token is cancelled.
kivo::Result<kivo::Unit, SdkError> check_not_cancelled(const kivo::rt::CancellationToken& cancel);

// The emf_poses subscription of a run with the rate it forced: dropping a
// forced guard (or release()) sets the rate back, once.
class EmfRateGuard {
 public:
  EmfRateGuard(std::unique_ptr<EmfFrameSource> source, bool forced, std::uint16_t restore)
      : source_(std::move(source)), forced_(forced), restore_(restore) {}
  EmfRateGuard(EmfRateGuard&& o) noexcept
      : source_(std::move(o.source_)), forced_(std::exchange(o.forced_, false)), restore_(o.restore_) {}
  EmfRateGuard& operator=(EmfRateGuard&&) = delete;
  ~EmfRateGuard() { release(); }

  EmfFrameSource& source() { return *source_; }
  bool forced() const noexcept { return forced_; }
  std::uint16_t restore_rate() const noexcept { return restore_; }
  // Restores a forced rate and drops the subscription.
  void release();

 private:
  std::unique_ptr<EmfFrameSource> source_;
  bool forced_;
  std::uint16_t restore_;
};

// Forces the subscription to full rate, remembering the rate of the glove's
// "emf_raw_data" stream to restore (0x4109 when refused; without rate control
// and without a known rate the run goes on at the device default).
kivo::Result<EmfRateGuard, SdkError> force_emf_full_rate(const hub::SubscriptionHub& hub, std::string_view sn,
                                                         std::unique_ptr<EmfFrameSource> source);

// Writes the URDF as the user's hand model of that side, makes it the
// store's runtime model unless the user chose a file outside the models
// directory, removes the legacy profile keys (flushing when there were any)
// and tells the hub. The published path, or 0x4207.
kivo::Result<std::filesystem::path, SdkError> publish_hand_model(params::SdkParamStore& store,
                                                                 hub::SubscriptionHub& hub, std::string_view user_id,
                                                                 Handedness side, std::string_view urdf);

// With `include` set, adds quality_grade, position_rms_mm, rotation_rms_deg
// and hyperext_joints.
void add_quality_metrics(nlohmann::json& summary, const CalibrationResult& result, bool include);

// Where the usage record "data.ik_calibration" of a successful run goes.
class IkCalibrationTelemetry {
 public:
  virtual ~IkCalibrationTelemetry() = default;
  // Whether usage telemetry is on in this process.
  virtual bool active() const = 0;
  // Blocking (encoding large payloads): run on a blocking worker.
  virtual kivo::Result<kivo::Unit, std::string> record(std::string_view user_id, std::string_view urdf,
                                                       std::string serial, CalibrationPoseMap frames) const = 0;
};
// The SDK's usage telemetry.
std::shared_ptr<const IkCalibrationTelemetry> usage_ik_calibration_telemetry();

// What the executor runs on; each empty member takes the SDK's own.
struct CalibrateServices {
  std::shared_ptr<const HandModelSolver> solver;
  // Opens the frames of the glove (default: its emf_poses subscription).
  std::function<kivo::Result<std::unique_ptr<EmfFrameSource>, SdkError>(const device::KivoDevice&)> open_emf;
  std::shared_ptr<const IkCalibrationTelemetry> telemetry;
  // Starts the run's recording (default: under the home directory).
  std::function<calibration_recording::PendingRecording(calibration_recording::CalibrationRecordingRequest)>
      start_recording;
};

device::OperationExecutor make_calibrate_executor(CalibrateServices services = {});
// Registers make_calibrate_executor() for "calibrate", once per process.
void register_calibrate_executor();

}  // namespace kivo_sdk::executors::calibrate
