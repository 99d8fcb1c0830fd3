// The calibrate_tactile operation: parameters, the per-glove lock, the pose
// loop with its prompts, then check, training, verification, installation
// and the summary.
#include "kivo_sdk/executors/calibrate_tactile/executor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"
#include "kivo_sdk/feature_error/feature_errors.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/tactile/promote.hpp"
#include "kivo_sdk/users/registry.hpp"

namespace kivo_sdk::executors::calibrate_tactile {
namespace {

namespace keys = execute::feedback::keys;
namespace states = execute::feedback::states;
namespace tc = kivo_tactile_calibrator;
using device::ExecuteContext;
using device::OperationResult;
using execute::feedback::ExecuteFeedback;

SdkError internal(std::string text) { return feature_error::calibrate_tactile_internal_error(std::move(text)); }

ExecuteFeedback record(const char* state) {
  return ExecuteFeedback(std::string(kOperation)).with_str(keys::kState, state);
}
// The index counts from 0 in feedback and prompts, while the collect request uses index + 1.
ExecuteFeedback pose_record(const char* state, std::uint32_t index, std::string_view name) {
  return record(state)
      .with_u32(keys::kStepIndex, index)
      .with_u32(keys::kStepTotal, static_cast<std::uint32_t>(kPoses.size()))
      .with_str(keys::kStepName, std::string(name));
}

// Fills only the empty callables, so a caller can replace a single stage and keep the real
// functions for the others.
Services resolved(Services s) {
  if (!s.collect) {
    s.collect = [](const device::KivoDevice::Ptr& glove, const tactile::CollectRequest& request) {
      return tactile::run(*tactile::glove_collect_device(glove), request);
    };
  }
  if (!s.check) s.check = tactile::check_dataset;
  if (!s.train) s.train = tactile::train;
  if (!s.verify) {
    s.verify = [](const std::filesystem::path& dir) { return tc::verify_contact_model(dir); };
  }
  if (!s.promote) s.promote = tactile::promote_model;
  return s;
}

// The text of a blocking job that ended without its result.
std::string join_error_text(const kivo::rt::JoinError& e) {
  // Makes sure the error text says something even when the join error carries no message.
  return e.message.empty() ? std::string(e.is_cancelled() ? "task cancelled" : "task panicked") : e.message;
}

// Asks the prompt callback on a blocking worker; cancelling meanwhile
// waits for the callback and counts as an abort.
kivo::rt::Task<std::uint8_t> ask(const ExecuteContext& ctx, const char* state, const nlohmann::json& payload) {
  // Without a callback the answer is 0, which the pose loop takes as go ahead and as accepted, so
  // the operation runs through unattended.
  if (!ctx.prompt) co_return 0;
  // The callback, state and payload text are copied into the job, since it runs on another thread
  // and must not depend on the caller's arguments.
  auto job = kivo::rt::spawn_blocking(
      [prompt = ctx.prompt, state = std::string(state), text = payload.dump()] { return prompt(state, text); });
  // A token found cancelled when the answer is in counts as cancelled
  // during the prompt.
  auto first = co_await kivo::rt::select_biased(ctx.cancel.cancelled(), job);
  // Only a placeholder to give the variable a value; both branches below overwrite it.
  kivo::rt::JoinHandle<std::uint8_t>::Output joined = kivo::err(kivo::rt::JoinError::cancelled());
  bool cancelled = false;
  if (first.index() == 1) {
    joined = std::get<1>(std::move(first));
  } else {
    cancelled = true;
    // The handle was passed to the select without a move, so it can still be awaited. Returning
    // without this wait would leave the callback running after the operation has ended.
    joined = co_await job;
  }
  if (!joined) {
    KIVO_WARN(kLogTarget, "calibrate_tactile: prompt callback task failed: {}", join_error_text(joined.error()));
    // A failed callback counts as an abort. Answering 0 here would accept a pose that nobody has
    // confirmed.
    co_return 2;
  }
  co_return cancelled ? std::uint8_t{2} : *joined;
}

// What stays fixed for one run, held in the coroutine frame. The progress callbacks keep a pointer
// to ctx, so the object has to stay in place until their jobs have been awaited.
struct Run {
  ExecuteContext ctx;
  Services services;
  TactileParams params;
  std::string sn;
  std::string user_id;
  std::string run_id;
  std::filesystem::path data_dir;

  // The suffix marks a run in progress. It is dropped by the rename near the end, so a directory
  // that still carries it belongs to a run that did not get that far.
  std::string partial_name() const { return fmt::format("run_{}.partial", run_id); }
  bool cancelled() const { return ctx.cancel.is_cancelled(); }
};

// Milliseconds since the Unix epoch, or "0" if the system clock is set before it.
std::string current_run_id() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return std::to_string(ms < 0 ? 0 : ms);
}

// Takes both arguments by value, because a reference could dangle once the coroutine suspends. The
// lock is a local, so each co_return after it was taken also gives it back. Blocking stages go to
// worker threads and are awaited one after another, with cancellation and user checks between
// them.
kivo::rt::Task<OperationResult> run_calibrate_tactile(ExecuteContext ctx, Services services) {
  auto params = parse_params(ctx);
  if (!params) co_return kivo::err(std::move(params).error());
  // Taken out before ctx is moved into the run, since the glove is still needed afterwards.
  const device::KivoDevice::Ptr glove = ctx.device;
  // Comes after the parameters are parsed, so a bad request fails without touching the lock.
  auto lock = TactileCalibrationLock::acquire(*glove);
  if (!lock) co_return kivo::err(std::move(lock).error());

  Run run{std::move(ctx), std::move(services), *params, {}, {}, {}, {}};
  const params::SdkParamStore::Ptr store = glove->param_store();
  run.sn = store->device_sn();
  auto bound = store->bound_user_id();
  if (!bound) co_return kivo::err(std::move(bound).error());
  // Remembered as the user of the whole run; check_user_unchanged compares against this value
  // before the later stages.
  run.user_id = *bound;
  auto data_dir = home::user_calibration_data_dir(run.user_id, run.sn);
  if (!data_dir) co_return kivo::err(std::move(data_dir).error());
  run.data_dir = *data_dir;
  run.run_id = current_run_id();
  const float seconds = run.params.seconds_per_pose;
  const std::string partial = run.partial_name();
  std::map<std::string, std::uint32_t> frames_per_pose;

  std::size_t counter = 0;
  // The counter moves on only when the review answers 0. An answer of 1 collects the same pose
  // again under the same index, and any other value aborts the run.
  while (counter < kPoses.size()) {
    const auto index = static_cast<std::uint32_t>(counter);
    const std::string pose(kPoses[counter]);
    // Repeated for each attempt, because a prompt can stay open for a long time and the SDK user
    // may be switched meanwhile.
    if (auto same = check_user_unchanged(run.user_id, *store); !same) co_return kivo::err(std::move(same).error());
    if (run.cancelled()) co_return kivo::err(cancelled_error());
    const nlohmann::json ready = {
        {"seconds_per_pose", seconds}, {"step_index", index}, {"step_name", pose}, {"step_total", kPoses.size()}};
    // Only 2 stops here; unlike in the review, any other answer starts the collection.
    if (co_await ask(run.ctx, "pose_ready", ready) == 2) co_return kivo::err(aborted_error());
    run.ctx.emit_feedback(pose_record(states::kCollect, index, pose).with_f32(keys::kCollectTarget, seconds));

    tactile::CollectRequest request;
    request.user_id = run.user_id;
    request.step = index + 1;
    request.pose = pose;
    request.seconds = seconds;
    // The poses all go to the same partial run, which the check and the training then read as one
    // dataset.
    request.output = partial;
    request.clock = run.ctx.clock;
    // Called while the job runs, so it may hold a plain pointer to the context: the job is awaited
    // below before the run can go away. The pose name is copied. Events other than progress are
    // ignored.
    request.on_event = [ctx = &run.ctx, index, pose, seconds](const tactile::CollectEvent& e) {
      const auto* p = std::get_if<tactile::CollectEvent::Progress>(&e.event);
      if (p == nullptr) return;
      ctx->emit_feedback(pose_record(states::kCollect, index, pose)
                             .with_f32(keys::kCollectElapsed, p->elapsed_s)
                             .with_f32(keys::kCollectTarget, seconds)
                             .with_u32(keys::kFramesCollected, p->paired));
    };
    // The co_await below does not watch the token, so handing it to the collector for polling is
    // how a cancel can cut the collection short.
    request.cancelled = [token = run.ctx.cancel] { return token.is_cancelled(); };
    auto job = kivo::rt::spawn_blocking(
        [collect = run.services.collect, glove, request = std::move(request)] { return collect(glove, request); });
    auto joined = co_await job;
    // Failure comes in two layers: the outer result says whether the job itself ran to its end,
    // the inner one is what the collector returned.
    if (!joined) co_return kivo::err(internal(fmt::format("collect task: {}", join_error_text(joined.error()))));
    if (!*joined) {
      // Once the token has fired, the collector's own error is most likely just its way of
      // stopping, so the caller is told of the cancellation instead.
      if (run.cancelled()) co_return kivo::err(cancelled_error());
      co_return kivo::err(std::move(*joined).error());
    }
    const tactile::CollectOutcome outcome = std::move(*joined).value();
    const std::vector<std::string> warnings = check_pose_quality(outcome);
    // Warnings do not reject the pose. They replace the pose_ok record with a log line and go into
    // the review payload, where the answer decides. Without a prompt callback the pose is
    // therefore kept despite them.
    if (warnings.empty()) {
      run.ctx.emit_feedback(
          pose_record(states::kPoseOk, index, pose).with_u32(keys::kFramesCollected, outcome.paired_frames));
    } else {
      KIVO_WARN(kLogTarget, "calibrate_tactile: pose {} quality warnings: {}", pose, fmt::join(warnings, "; "));
    }
    const nlohmann::json review = {{"paired_frames", outcome.paired_frames},
                                   {"step_index", index},
                                   {"step_name", pose},
                                   {"step_total", kPoses.size()},
                                   {"warnings", warnings}};
    const std::uint8_t decision = co_await ask(run.ctx, "pose_review", review);
    if (decision == 0) {
      // Stored only on acceptance, so a repeated pose counts the frames of its accepted attempt
      // and not the sum: 80 rejected and then 120 accepted gives 120.
      frames_per_pose[pose] = outcome.paired_frames;
      ++counter;
    } else if (decision != 1) {
      co_return kivo::err(aborted_error());
    }
  }

  if (run.cancelled()) co_return kivo::err(cancelled_error());
  run.ctx.emit_feedback(record(states::kCheck));
  if (auto same = check_user_unchanged(run.user_id, *store); !same) co_return kivo::err(std::move(same).error());
  {
    auto job = kivo::rt::spawn_blocking([check = run.services.check, user = run.user_id, sn = run.sn, partial] {
      return check(user, sn, std::optional<std::string>(partial));
    });
    auto joined = co_await job;
    if (!joined) co_return kivo::err(internal(fmt::format("check task: {}", join_error_text(joined.error()))));
    if (!*joined) co_return kivo::err(std::move(*joined).error());
    // The checker can succeed as a call and still list errors in its report; one entry is enough
    // to stop before training.
    if (!(*joined)->errors.empty()) {
      co_return kivo::err(internal(fmt::format("dataset check failed: {}", fmt::join((*joined)->errors, "; "))));
    }
  }

  if (run.cancelled()) co_return kivo::err(cancelled_error());
  // Epoch 0 announces the stage before the trainer has reported anything, so a listener is not
  // left at the check record during the first epoch.
  run.ctx.emit_feedback(
      record(states::kTrain).with_u32(keys::kEpoch, 0).with_u32(keys::kEpochTotal, run.params.epochs));
  if (auto same = check_user_unchanged(run.user_id, *store); !same) co_return kivo::err(std::move(same).error());
  tactile::TrainRequest train_request;
  train_request.user_id = run.user_id;
  train_request.sn = run.sn;
  train_request.run_path = partial;
  train_request.max_epoch = run.params.epochs;
  // Holds a pointer to the context under the same condition as in the collection: the training job
  // is awaited before the run ends. The total is the requested number of epochs, while the summary
  // gives the number from the training output.
  train_request.progress = [ctx = &run.ctx, total = run.params.epochs](const tc::TrainProgress& p) {
    const auto* e = std::get_if<tc::TrainProgress::Epoch>(&p.event);
    if (e == nullptr) return;
    ctx->emit_feedback(record(states::kTrain)
                           .with_u32(keys::kEpoch, e->epoch)
                           .with_u32(keys::kEpochTotal, total)
                           .with_f32(keys::kBestVal, e->best_val));
  };
  train_request.cancelled = [token = run.ctx.cancel] { return token.is_cancelled(); };
  // Declared outside the block because the summary still needs it after the job is gone.
  tc::TrainOutput trained;
  {
    auto job = kivo::rt::spawn_blocking(
        [train = run.services.train, request = std::move(train_request)] { return train(request); });
    auto joined = co_await job;
    if (!joined) co_return kivo::err(internal(fmt::format("train task: {}", join_error_text(joined.error()))));
    if (!*joined) {
      if (run.cancelled()) co_return kivo::err(cancelled_error());
      co_return kivo::err(std::move(*joined).error());
    }
    trained = std::move(*joined).value();
  }

  // Points into the partial directory, so it is valid only until the rename below; the summary
  // builds its path from the final name instead.
  const std::filesystem::path trained_dir = run.data_dir / partial / tactile::kTrainedModelDir;
  std::optional<std::filesystem::path> installed;
  // Stays null in the summary when install is off, which sets "not verified" apart from a count of
  // zero.
  nlohmann::json verified_alive = nullptr;
  if (run.params.install) {
    if (run.cancelled()) co_return kivo::err(cancelled_error());
    run.ctx.emit_feedback(record(states::kVerify));
    {
      auto job = kivo::rt::spawn_blocking([verify = run.services.verify, trained_dir] { return verify(trained_dir); });
      auto joined = co_await job;
      if (!joined) co_return kivo::err(internal(fmt::format("verify task: {}", join_error_text(joined.error()))));
      if (!*joined) {
        co_return kivo::err(SdkError::Internal{fmt::format("tactile calibration: {}", (*joined).error().to_string())});
      }
      const tc::ContactModelCheck check = **joined;
      // Both conditions must hold before the model is promoted, so one that loads but misses the
      // threshold is not installed.
      if (!check.loaded || !check.threshold_ok) {
        co_return kivo::err(internal(fmt::format("trained model failed validation (loaded={}, threshold_ok={})",
                                                 check.loaded, check.threshold_ok)));
      }
      verified_alive = check.alive_taxels;
    }
    // The last point at which a cancel is honoured. The promotion gets no token, and no later step
    // looks at one, so from here the run goes on to its end or to an error.
    if (run.cancelled()) co_return kivo::err(cancelled_error());
    if (auto same = check_user_unchanged(run.user_id, *store); !same) co_return kivo::err(std::move(same).error());
    run.ctx.emit_feedback(record(states::kInstall));
    {
      auto job = kivo::rt::spawn_blocking([promote = run.services.promote, user = run.user_id, store, sn = run.sn,
                                           trained_dir] { return promote(user, store, sn, trained_dir); });
      auto joined = co_await job;
      if (!joined) co_return kivo::err(internal(fmt::format("promote task: {}", join_error_text(joined.error()))));
      if (!*joined) co_return kivo::err(std::move(*joined).error());
      installed = std::move(*joined).value();
    }
    // Written after the promotion has succeeded, so a failed installation leaves the stored
    // sensitivity as it was.
    if (run.params.sensitivity) {
      if (auto set = store->set(kSensitivityKey, toml::value<double>(*run.params.sensitivity)); !set) {
        co_return kivo::err(std::move(set).error());
      }
      if (auto saved = store->persist(); !saved) co_return kivo::err(std::move(saved).error());
    }
  }

  const std::filesystem::path final_dir = run.data_dir / fmt::format("run_{}", run.run_id);
  std::error_code ec;
  // Both names lie in the same data directory, so this changes a name and copies no data. It
  // follows the installation because trained_dir still points to the old name.
  std::filesystem::rename(run.data_dir / partial, final_dir, ec);
  if (ec) co_return kivo::err(internal(fmt::format("finalize run dir: {}", ec.message())));
  run.ctx.emit_feedback(record(states::kDone));

  nlohmann::json fpp = nlohmann::json::object();
  for (const auto& [name, n] : frames_per_pose) fpp[name] = n;
  nlohmann::json summary = nlohmann::json::object();
  summary["alive_taxels"] = trained.alive_taxels;
  summary["best_val_loss"] = trained.best_val_loss;
  summary["dead_pct"] = trained.dead_pct;
  summary["epochs"] = trained.epochs;
  summary["frames_per_pose"] = fpp;
  summary["installed"] = run.params.install;
  // An installed model is reported at the path the promotion returned, otherwise at its place in
  // the renamed run directory.
  summary["model_dir"] = installed ? installed->string() : (final_dir / tactile::kTrainedModelDir).string();
  summary["poses_collected"] = frames_per_pose.size();
  summary["verified_alive_taxels"] = verified_alive;
  co_return execute::ExecuteOutcome::with_data(std::string(kOperation), summary.dump());
}

}  // namespace

// Absent parameters keep the defaults of TactileParams, and the first bad one ends the parse.
// install has to be read before the last check, which depends on it.
kivo::Result<TactileParams, SdkError> parse_params(const ExecuteContext& ctx) {
  TactileParams p;
  if (auto v = ctx.numeric_param("seconds_per_pose")) {
    // Checked first because NaN would pass both range comparisons below.
    if (!std::isfinite(*v)) return kivo::err(internal("seconds_per_pose must be finite"));
    if (*v <= 0.0) return kivo::err(internal("seconds_per_pose must be > 0"));
    if (*v > kMaxSecondsPerPose) {
      return kivo::err(internal(fmt::format("seconds_per_pose must be ≤ {}", kMaxSecondsPerPose)));
    }
    p.seconds_per_pose = static_cast<float>(*v);
  }
  if (auto v = ctx.numeric_param("epochs")) {
    if (!std::isfinite(*v)) return kivo::err(internal("epochs must be finite"));
    // 2.5 floors to 2, differs from itself and is refused, so no fraction is cut off silently.
    if (std::floor(*v) != *v) return kivo::err(internal("epochs must be a whole number"));
    if (*v < 1.0) return kivo::err(internal("epochs must be ≥ 1"));
    if (*v > kMaxEpochs) return kivo::err(internal(fmt::format("epochs must be ≤ {}", kMaxEpochs)));
    // The checks above leave a whole number between 1 and kMaxEpochs, so the conversion loses
    // nothing.
    p.epochs = static_cast<std::uint32_t>(*v);
  }
  if (const auto it = ctx.params.find("install"); it != ctx.params.end()) {
    // A value that cannot be read as a boolean is passed over and the default stays.
    if (auto b = it->second.to_bool()) p.install = *b;
  }
  if (auto v = ctx.numeric_param("sensitivity")) {
    if (!std::isfinite(*v) || *v <= 0.0) return kivo::err(internal("sensitivity must be positive and finite"));
    p.sensitivity = *v;
  }
  // Refused instead of ignored, because the executor writes the sensitivity only on the install
  // path and the caller would otherwise not learn that it had no effect.
  if (p.sensitivity && !p.install) return kivo::err(internal("sensitivity only applies when install=true"));
  return p;
}

kivo::Result<TactileCalibrationLock, SdkError> TactileCalibrationLock::acquire(const device::KivoDevice& glove) {
  // Does not wait: a second request for the same glove fails at once instead of queueing behind a
  // calibration that may take long. The lock belongs to the glove's client, so whatever else takes
  // it there is kept out as well.
  auto guard = glove.client()->operation_lock().try_lock();
  if (!guard) {
    KIVO_WARN(kLogTarget, "Tactile calibration lock denied for device '{}': calibration already in progress",
              glove.name());
    return kivo::err(SdkError::TactileCalibrationAlreadyInProgress{glove.name()});
  }
  KIVO_INFO(kLogTarget, "Tactile calibration lock acquired for device '{}'", glove.name());
  return TactileCalibrationLock(glove.name(), std::move(*guard));
}

TactileCalibrationLock::~TactileCalibrationLock() {
  // An object without a guard has nothing to give back and logs nothing. The guard is reset before
  // the message, so the log line is true when it appears.
  if (!guard_) return;
  guard_.reset();
  KIVO_INFO(kLogTarget, "Tactile calibration lock released for device '{}'", device_);
}

// The three tests are independent, so one pose can collect several warnings; an empty list means
// none applied.
std::vector<std::string> check_pose_quality(const tactile::CollectOutcome& outcome) {
  std::vector<std::string> out;
  if (outcome.tactile_flat)
    out.emplace_back("no tactile signal (pressure dynamic range ~0) — is the glove worn and powered?");
  if (!outcome.joints_moved) out.emplace_back("joints did not move — was the motion actually performed?");
  // The limit itself passes: a fraction of 0.5 gives no warning, 0.62 gives "62% of frames
  // dropped".
  if (outcome.drop_fraction > 0.5f) {
    out.push_back(fmt::format("{:.0f}% of frames dropped (no fresh pose pairing) — check the pose stream",
                              static_cast<double>(outcome.drop_fraction) * 100.0));
  }
  return out;
}

// Two things have to hold: the registry's current user is still the one the run began with, and
// the store accepts that user too. A failure to read the registry also counts as an error, so a
// run does not continue on an unknown user.
kivo::Result<kivo::Unit, SdkError> check_user_unchanged(std::string_view user_id, const params::SdkParamStore& store) {
  auto current = users::UserRegistry::current_user_id();
  if (!current) return kivo::err(std::move(current).error());
  if (*current != user_id) return kivo::err(internal("SDK user changed during calibration"));
  return store.ensure_user(user_id);
}

// Shares its code with cancelled_error, so only the text tells a user's abort from a cancelled
// token.
SdkError aborted_error() {
  return SdkError::ExecuteError{std::string(kOperation), 0x4103, "calibrate_tactile aborted by user"};
}
SdkError cancelled_error() {
  return SdkError::ExecuteError{std::string(kOperation), 0x4103, "calibrate_tactile cancelled"};
}

// The defaults are filled in once, when the executor is made. The lambda can be called many times,
// so it copies the services into each run instead of moving them out.
device::OperationExecutor make_executor(Services services) {
  return [services = resolved(std::move(services))](ExecuteContext ctx) {
    return run_calibrate_tactile(std::move(ctx), services);
  };
}

void register_executor() {
  // Only the first call registers, even if several threads arrive together; the others wait for it
  // and return.
  static std::once_flag once;
  std::call_once(once, [] { (void)device::register_operation_executor(kOperation, make_executor()); });
}

}  // namespace kivo_sdk::executors::calibrate_tactile
