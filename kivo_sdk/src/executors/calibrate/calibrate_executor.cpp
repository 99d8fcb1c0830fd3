// The calibrate operation: checks, collection, fit, publication, summary.
#include "kivo_sdk/executors/calibrate/calibrate_executor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "kivo_formats/digest/sha256.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/executors/calibrate/collector.hpp"
#include "kivo_sdk/executors/calibrate/stability.hpp"
#include "kivo_sdk/telemetry/algorithm_data.hpp"
#include "kivo_sdk/telemetry/state.hpp"
#include "kivo_sdk/users/registry.hpp"

namespace kivo_sdk::executors::calibrate {
namespace {

using device::ExecuteContext;
using device::OperationResult;

// Passes the collected poses on to the usage telemetry and reduces its error to text, the only
// form the pipeline logs.
class UsageTelemetry final : public IkCalibrationTelemetry {
 public:
  // Started, and able to upload: a process without a project key (a build
  // without one, or upload switched off) keeps the poses out of its queue.
  bool active() const override {
    const auto* state = telemetry::TelemetryState::current();
    return state != nullptr && state->upload_enabled;
  }
  kivo::Result<kivo::Unit, std::string> record(std::string_view user_id, std::string_view urdf, std::string serial,
                                               CalibrationPoseMap frames) const override {
    auto r = telemetry::algorithm_data::record_ik_calibration(user_id, urdf, std::move(serial), std::move(frames));
    if (!r) return kivo::err(r.error().to_string());
    return kivo::Unit{};
  }
};

// The two streams are not equal: without emf_poses the call returns the error, while a missing
// emf_raw_data is only logged. The raw subscription moves into the frame source and so lives as
// long as the source does.
kivo::Result<std::unique_ptr<EmfFrameSource>, SdkError> open_emf_poses(const device::KivoDevice& glove) {
  auto sub = KIVO_TRY(glove.subscribe<EmfPoseArray>("emf_poses"));
  // The stream whose rate the collection forces; a glove without it collects
  // at the device default (the rate guard decides).
  std::optional<device::UntypedSubscription> raw;
  if (auto opened = glove.subscribe_untyped("emf_raw_data")) {
    raw.emplace(std::move(opened).value());
  } else {
    KIVO_DEBUG(kEntryLogTarget, "[calibrate] emf_raw_data is not subscribable: {}", opened.error());
  }
  return std::unique_ptr<EmfFrameSource>(std::make_unique<SubscriptionEmfSource>(std::move(sub), std::move(raw)));
}

// Fills only the slots that the caller left empty, so one service can be replaced while the others
// keep their defaults. The pipeline uses all four without testing them for null and relies on this
// step.
CalibrateServices resolved(CalibrateServices s) {
  if (!s.solver) s.solver = default_hand_model_solver();
  if (!s.open_emf) s.open_emf = open_emf_poses;
  if (!s.telemetry) s.telemetry = usage_ik_calibration_telemetry();
  if (!s.start_recording) s.start_recording = calibration_recording::start_calibration_recording;
  return s;
}

// The pointer refers into ctx.params, so it is good only while the context lives and its map stays
// unchanged. Null means that the parameter was not given.
const params::ParamValue* param(const ExecuteContext& ctx, std::string_view name) {
  const auto it = ctx.params.find(std::string(name));
  return it == ctx.params.end() ? nullptr : &it->second;
}

// A value that is not a bool counts as false.
bool bool_param(const ExecuteContext& ctx, std::string_view name) {
  const auto* v = param(ctx, name);
  return v && v->to_bool().value_or(false);
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  for (const auto& n : names) q.push_back(fmt::format("\"{}\"", n));
  return fmt::format("[{}]", fmt::join(q, ", "));
}

nlohmann::json user_json(const users::UserInfo& u) {
  nlohmann::json j = {{"user_id", u.user_id},
                      {"display_name", u.display_name},
                      {"is_default", u.is_default},
                      {"created_at", u.created_at},
                      {"updated_at", u.updated_at}};
  // An unset optional field is left out of the object instead of being written as null.
  if (u.description) j["description"] = *u.description;
  if (u.external_id) j["external_id"] = *u.external_id;
  return j;
}

// The side decides the mirroring of both the constraints and the fit, so anything but the two
// exact lower-case words, "Left" included, is refused with 0x4205 and not mapped to a default.
kivo::Result<Handedness, SdkError> handedness_of(const std::string& hand_side) {
  if (hand_side == "left") return Handedness::Left;
  if (hand_side == "right") return Handedness::Right;
  return kivo::err(calibrate_error(
      0x4205, fmt::format("device returned unknown hand_side \"{}\"; expected \"left\" or \"right\". Fix the "
                          "device-side metadata before retrying calibrate.",
                          hand_side)));
}

// Everything the pipeline reads of the run.
struct Run {
  // The members are references to locals of run_calibrate. They stay valid because that coroutine
  // awaits the pipeline to its end; a pipeline that was detached would read dead objects.
  const ExecuteContext& ctx;
  const CalibrateServices& services;
  const std::string& user_id;
  const users::UserInfo& user;
  const std::vector<const CalibrationPose*>& poses;
  bool skip_constraints;
  bool include_quality;
  const std::string& hand_side;
  Handedness side;
};

// Collection, fit, publication and summary; the calibrated URDF goes to
// `urdf_out`.
kivo::rt::Task<OperationResult> run_pipeline(const Run& run, std::optional<EmfRateGuard>& rate,
                                             calibration_recording::CalibrationRecording* rec, std::string& urdf_out) {
  const ExecuteContext& ctx = run.ctx;
  const CalibrateServices& services = run.services;
  const device::KivoDevice& glove = *ctx.device;
  params::SdkParamStore& store = *glove.param_store();
  const std::string& user_id = run.user_id;
  const std::vector<const CalibrationPose*>* poses = &run.poses;
  const bool skip_constraints = run.skip_constraints;
  const bool include_quality = run.include_quality;
  const std::string* hand_side = &run.hand_side;
  const Handedness* side = &run.side;
  // The solver mirrors for a left hand, while the pose steps below get their flag set for a right
  // hand. The two flags are opposites and cannot stand in for each other.
  const bool mirror_y = run.side == Handedness::Left;
  const users::UserInfo* user = &run.user;
  // Collection, pose by pose; leaving early drops the guard and so restores the rate.
  std::function<void(const EmfPoseArray&)> on_frame;
  // Without a recording the callback stays empty and settle_frame skips it. With one, the raw
  // pointer is valid because run_calibrate keeps the recording until after the pipeline has
  // returned.
  if (rec) on_frame = [rec](const EmfPoseArray& f) { rec->push_emf_frame(f); };
  // The environment points at the source inside the rate guard, so the guard may not be reset
  // while poses are still being collected.
  const CollectionEnv env{ctx.clock.get(), ctx.cancel, &rate->source(), ctx.progress, std::move(on_frame)};
  // One window serves the whole run. collect_one_pose clears it when the hand leaves a pose, so
  // steady frames of the previous pose do not count for the next.
  StabilityWindow stability(kStabilityWindowFrames, kStabilityThreshold);
  CalibrationPoseMap collected;
  const auto total = static_cast<std::uint32_t>(poses->size());
  for (std::uint32_t i = 0; i < total; ++i) {
    const CalibrationPose& pose = *(*poses)[i];
    // With skip_constraints the step gets an empty list, so the same collection code runs and has
    // no constraints to check.
    const PoseStep step{
        i, total, pose.name,
        skip_constraints ? std::span<const PoseConstraint>{} : std::span<const PoseConstraint>(pose.constraints),
        *side == Handedness::Right};
    auto got = co_await collect_one_pose(env, step, stability);
    if (!got) co_return kivo::err(std::move(got).error());
    // The recording has to be written before the next line moves the frames out of the result.
    if (rec) rec->write_step(i, pose.name, got->frames, got->attempts, got->discarded);
    collected[pose.name] = std::move(got->frames);
  }
  // Ends the forced rate as soon as the last pose is in, so that it does not last through the fit
  // and the publication. The source that `env` points to is gone from here on.
  rate.reset();
  // The counts are taken now because `collected` may be moved into the telemetry task before the
  // summary is built.
  nlohmann::json frames_per_pose = nlohmann::json::object();
  for (const auto& [name, frames] : collected) frames_per_pose[name] = frames.size();
  KIVO_INFO(kEntryLogTarget, "[calibrate] Collection complete: {} poses", collected.size());

  // Collection takes long enough for the bound user to be switched. Without this check a model
  // fitted for one user could be published while the store belongs to another.
  if (auto same = store.ensure_user(user_id); !same) {
    co_return kivo::err(calibrate_error(0x4209, fmt::format("SDK user changed during calibration: {}", same.error())));
  }

  // The fit runs on a blocking thread so that it does not hold up the async one. It gets a copy of
  // the frames because the telemetry step still needs the originals, and its own reference to the
  // solver.
  auto job = kivo::rt::spawn_blocking([solver = services.solver, frames = collected, mirror_y]() mutable {
    return solver->calibrate(std::move(frames), mirror_y, false);
  });
  auto joined = co_await job;
  // There are two layers of failure: the outer one means that the task itself died (0x4202, with
  // "task cancelled" standing in for an empty message), the inner one that the solver returned an
  // error (0x4203).
  if (!joined) {
    const auto& e = joined.error();
    co_return kivo::err(calibrate_error(
        0x4202,
        fmt::format("Calibration task panicked: {}", e.message.empty() ? std::string("task cancelled") : e.message)));
  }
  if (!*joined) co_return kivo::err(calibrate_error(0x4203, fmt::format("Calibration failed: {}", joined->error())));
  const CalibrationResult result = std::move(*joined).value();
  const std::string& urdf = result.urdf_xml();
  // Filled before the exits below, so a failed run can leave text in here too. The caller
  // therefore hashes it only when the result is a success.
  urdf_out = urdf;
  // The last point at which a cancel stops the run. The fit does not watch the token, so a cancel
  // that arrived during it is noticed here; once the model is published a later cancel no longer
  // changes the result.
  if (auto live = check_not_cancelled(ctx.cancel); !live) co_return kivo::err(std::move(live).error());

  auto published = publish_hand_model(store, *glove.hub(), user_id, *side, urdf);
  if (!published) co_return kivo::err(std::move(published).error());
  KIVO_INFO(kEntryLogTarget, "[calibrate] published user hand model to {}; online IK resources will reload",
            published->string());

  // The model is already published at this point, so neither a task that died nor a refused record
  // fails the calibration; both are only logged. This is the last use of `collected`, which is why
  // it can be moved.
  if (services.telemetry->active()) {
    auto sent = kivo::rt::spawn_blocking(
        [t = services.telemetry, user_id, urdf, sn = glove.serial_number(), frames = std::move(collected)]() mutable {
          return t->record(user_id, urdf, sn, std::move(frames));
        });
    auto done = co_await sent;
    if (!done) {
      KIVO_DEBUG(kEntryLogTarget, "failed to record data.ik_calibration: {}", done.error().message);
    } else if (!*done) {
      KIVO_DEBUG(kEntryLogTarget, "failed to record data.ik_calibration: {}", done->error());
    }
  }

  nlohmann::json summary = nlohmann::json::object();
  summary["calibrated_urdf"] = published->string();
  // The size has to be read before the next line moves the object into the summary.
  summary["poses_collected"] = frames_per_pose.size();
  summary["frames_per_pose"] = std::move(frames_per_pose);
  summary["handedness"] = *hand_side;
  summary["sdk_user"] = user_json(*user);
  add_quality_metrics(summary, result, include_quality);
  co_return execute::ExecuteOutcome::with_data(std::string(kCalibrateOperation), summary.dump());
}

// Parameters, user, stream, poses and hand side are checked before the stream rate is forced, so a
// request refused by one of them leaves the rate alone. The context and the services are taken by
// value because the coroutine must own them across its suspensions; the Run built below refers to
// both.
kivo::rt::Task<OperationResult> run_calibrate(ExecuteContext ctx, CalibrateServices services) {
  KIVO_INFO(kEntryLogTarget, "[calibrate] Starting calibration pipeline");
  auto source = parse_recording_source(param(ctx, "recording_source"));
  if (!source) co_return kivo::err(std::move(source).error());

  const device::KivoDevice& glove = *ctx.device;
  params::SdkParamStore& store = *glove.param_store();
  auto bound = store.bound_user_id();
  if (!bound) {
    co_return kivo::err(calibrate_error(0x4104, fmt::format("SDK user is not available: {}", bound.error())));
  }
  // Kept for the whole run: the same id is looked up in the registry, given to the recording,
  // checked again after collection and used for publishing.
  const std::string user_id = *bound;
  auto user = users::UserRegistry::find_user(user_id);
  if (!user) co_return kivo::err(calibrate_error(0x4105, fmt::format("SDK user is not available: {}", user.error())));
  if (auto named = require_named_user(*user); !named) co_return kivo::err(std::move(named).error());

  auto opened = services.open_emf(glove);
  if (!opened) {
    KIVO_ERROR(kEntryLogTarget, "[calibrate] Failed to subscribe to emf_poses: {}", opened.error());
    co_return kivo::err(calibrate_error(0x4100, fmt::format("Failed to subscribe to emf_poses: {}", opened.error())));
  }
  const bool skip_constraints = bool_param(ctx, "skip_constraints");
  const bool include_quality = bool_param(ctx, "include_quality_metrics");
  // The value has no effect on the fit but is still checked: a wrong type or name fails the call,
  // while a valid name only logs the warning.
  if (const auto* p = param(ctx, "hand_profile")) {
    auto profile = parse_hand_profile(*p);
    if (!profile) co_return kivo::err(std::move(profile).error());
    KIVO_WARN(kEntryLogTarget,
              "[calibrate] hand_profile=\"{}\" is deprecated and ignored: the profile dimension was removed and "
              "calibration now always produces one hand model per side using the canonical baseline. Remove this "
              "parameter from your call.",
              *profile);
  }

  // The solver decides which poses are needed and the pose table decides their order and
  // constraints, so a pose the solver adds must also be defined in the table.
  const std::vector<std::string> required = services.solver->required_poses();
  auto poses = check_required_poses(required);
  if (!poses) co_return kivo::err(std::move(poses).error());
  KIVO_INFO(kEntryLogTarget, "[calibrate] Will collect {} poses (caliber required: {})", poses->size(),
            quoted_names(required));

  // The side is read from the glove and not taken from the caller. A failed read gives 0x4204, an
  // unexpected answer 0x4205.
  auto hand_side = glove.get<kivo_core::schemas::String>("hand_side");
  if (!hand_side) {
    co_return kivo::err(
        calibrate_error(0x4204, fmt::format("Failed to GET hand_side from device: {}", hand_side.error())));
  }
  auto side = handedness_of(*hand_side);
  if (!side) co_return kivo::err(std::move(side).error());
  const bool mirror_y = *side == Handedness::Left;
  KIVO_INFO(kEntryLogTarget, "[calibrate] hand_side={}, handedness={}, mirror_y={}", *hand_side, debug_name(*side),
            mirror_y);

  // The frame source moves into the guard, so from here on it is reached through the guard alone.
  auto forced = force_emf_full_rate(*glove.hub(), glove.serial_number(), std::move(*opened));
  if (!forced) co_return kivo::err(std::move(forced).error());
  // Held in an optional so that run_pipeline can end the guard early with reset(); the returns
  // between here and there end it through its destructor.
  std::optional<EmfRateGuard> rate(std::move(*forced));
  // Catches a cancel that came during the setup above, before a recording is started for a run
  // that would not collect anything.
  if (auto live = check_not_cancelled(ctx.cancel); !live) co_return kivo::err(std::move(live).error());

  // The run's recording: optional, it never decides the calibration.
  std::optional<calibration_recording::CalibrationRecording> rec;
  {
    calibration_recording::CalibrationRecordingRequest request;
    request.sdk_user_id = user_id;
    request.device_sn = glove.serial_number();
    request.topic_device = glove.name();
    request.handedness = *hand_side;
    request.target_device = calibration_recording::device_transform_target(ctx.device);
    request.source = std::string(recording_source_text(*source));
    // Classes below 4 are passed on as they are and the rest become 0: class 3 stays 3, class 4 is
    // sent as 0.
    request.device_type = glove.device_class() < 4 ? glove.device_class() : 0;
    auto pending = services.start_recording(std::move(request));
    // The reply has two layers. An empty outer value is treated as a cancel and ends the run,
    // while an error inside it only means that there is no recording and the calibration goes on.
    auto reply = co_await pending.wait(ctx.cancel);
    if (!reply) co_return kivo::err(calibrate_error(0x4103, "Calibration cancelled by user"));
    // The worker can stop between its reply and this point. Turning that into an error sends it
    // down the same path as a recording that never started.
    if (*reply && !(*reply)->worker_running()) {
      *reply = kivo::err(calibration_recording::CalibrationRecordingError::Protocol{
          "calibration recording worker stopped during handoff"});
    }
    if (!*reply) {
      KIVO_WARN(kEntryLogTarget, "[calibrate] calibration recording is unavailable: {}", reply->error());
    } else {
      rec.emplace(std::move(**reply));
      // The transform capture needs a runtime handle. Without a current one the recording goes on
      // with the EMF frames only.
      if (auto here = kivo::rt::Handle::try_current()) rec->spawn_transform_capture(*here);
    }
  }

  const Run run{ctx, services, user_id, *user, *poses, skip_constraints, include_quality, *hand_side, *side};
  std::string urdf;
  auto result = co_await run_pipeline(run, rate, rec ? &*rec : nullptr, urdf);
  if (rec) {
    // A cancel is recognised by its code alone, so each path that ends on a cancel has to use
    // 0x4103. A pose timeout, 0x4101, is thus stored as Failed.
    const bool cancelled = !result && result.error().get_if<SdkError::ExecuteError>() &&
                           result.error().get_if<SdkError::ExecuteError>()->code == 0x4103;
    const auto status = result      ? calibration_recording::CalibrationStatus::Success
                        : cancelled ? calibration_recording::CalibrationStatus::Cancelled
                                    : calibration_recording::CalibrationStatus::Failed;
    std::optional<std::string> digest;
    // The digest covers the same URDF text that was handed to publishing. A failed or cancelled
    // run passes none, as its text may be empty or belong to a model that was not published.
    if (result) {
      digest =
          kivo_formats::digest::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(urdf.data()), urdf.size()));
    }
    // The capture stops before the recording is given its final status and digest. Both calls run
    // after a failure or a cancel too, and whatever the recording reports, the calibration result
    // is returned unchanged.
    co_await rec->stop_capture();
    co_await rec->finish(status, std::move(digest));
    for (const auto& problem : rec->incomplete_reasons()) {
      KIVO_WARN(kEntryLogTarget, "[calibrate] calibration recording: {}", problem);
    }
  }
  co_return result;
}

}  // namespace

// Without `include` the keys are absent from the summary, not null, so readers must test for them.
void add_quality_metrics(nlohmann::json& summary, const CalibrationResult& result, bool include) {
  if (!include) return;
  summary["quality_grade"] = result.quality.quality_grade;
  summary["position_rms_mm"] = result.quality.position_rms_mm;
  summary["rotation_rms_deg"] = result.quality.rotation_rms_deg;
  summary["hyperext_joints"] = result.quality.hyperext_joints;
}

// The static is built on the first call, once even when threads race for it, and then shared by
// the executors that use the default.
std::shared_ptr<const IkCalibrationTelemetry> usage_ik_calibration_telemetry() {
  static const auto t = std::make_shared<const UsageTelemetry>();
  return t;
}

// Empty services are filled in once, when the executor is made. Each run then copies the struct
// into its own coroutine, so a run does not depend on the lambda staying alive, though the runs
// share the service objects behind the pointers.
device::OperationExecutor make_calibrate_executor(CalibrateServices services) {
  return [services = resolved(std::move(services))](ExecuteContext ctx) {
    return run_calibrate(std::move(ctx), services);
  };
}

// May be called from several places or threads: the first call registers the executor and the
// later ones do nothing.
void register_calibrate_executor() {
  static std::once_flag once;
  std::call_once(once,
                 [] { (void)device::register_operation_executor(kCalibrateOperation, make_calibrate_executor()); });
}

}  // namespace kivo_sdk::executors::calibrate
