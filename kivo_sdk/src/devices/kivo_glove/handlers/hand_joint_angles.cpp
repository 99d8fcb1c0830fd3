/*
 * Turns one glove's EmfPoseArray frames into joint angles with an inverse-kinematics solver and
 * streams them as encoded messages. create builds a JointAnglesTask from the parameter store and
 * spawns run, which picks the newest waiting frame, hands it to on_frame and sends what comes
 * back. On the way on_frame leaves a snapshot in the glove's FK slot and the angles in a
 * process-wide cache, and it drives a fusion stage while synthesized consumers are registered. The
 * cache and the synthesized outputs are keyed by serial number, and finish clears them when the
 * task ends, provided its epoch is still the glove's current one.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/hand_joint_angles.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/hand_fusion.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/receive_step.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_model.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_sdk/devices/kivo_glove/model/kf_shared.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles {

namespace schemas = kivo_core::schemas;
using algorithms::hand_solver::HandSolver;
using kivo_client::stream::SharedBytes;

namespace {

constexpr std::string_view kLagTopic = "hand_joint_angles";

std::mutex g_fusion_mutex;
// Guarded by g_fusion_mutex. While it is empty, fusion_factory falls back to
// hand_fusion::make_stage, so setting an empty factory restores the default.
FusionFactory g_fusion_factory;

// Returns a copy, so the caller invokes the factory after the lock is released; a slow factory, or
// one that calls set_fusion_factory itself, cannot block on this mutex.
FusionFactory fusion_factory() {
  std::lock_guard lock(g_fusion_mutex);
  if (g_fusion_factory) return g_fusion_factory;
  return hand_fusion::make_stage;
}

kivo::Result<HandSolver, SdkError> solver_for(params::SdkParamStore& store, Handedness side,
                                              const HandSolver::Now& now) {
  // Held in a local because from_urdf gets only a view into the text. If the store yields no
  // model, the solver is given an empty view and decides itself what that means.
  const model::HandModelText model = model::hand_model(store, static_cast<std::uint8_t>(side));
  return HandSolver::from_urdf(model ? std::string_view(*model) : std::string_view(), side, now);
}

}  // namespace

void set_fusion_factory(FusionFactory factory) {
  std::lock_guard lock(g_fusion_mutex);
  g_fusion_factory = std::move(factory);
}

// The parameter store is moved from in the first initializer, so the later ones read store_
// instead. Members are initialized in declaration order, which means store_ has to stay declared
// ahead of kf_epoch_ and slot_. The epoch opened here is given back in finish.
JointAnglesTask::JointAnglesTask(params::SdkParamStore::Ptr store, Handedness side, HandSolver solver,
                                 std::uint64_t generation, Now now)
    : store_(std::move(store)),
      side_(side),
      solver_(std::make_unique<HandSolver>(std::move(solver))),
      generation_(generation),
      kf_epoch_(model::KfSharedState::open_epoch(store_->device_sn())),
      slot_(fk_snapshot_slot(store_->device_sn())),
      now_(now ? std::move(now) : Now([] { return HandSolver::Clock::now(); })) {}

kivo::Result<JointAnglesTask, SdkError> JointAnglesTask::build(params::SdkParamStore::Ptr store, Handedness side,
                                                               Now now) {
  if (!store) return kivo::err(SdkError(SdkError::Internal{"hand_joint_angles: no parameter store"}));
  // The generation is taken before the model, so that a change while it is
  // read is picked up at the next frame.
  const std::uint64_t generation = store->generation();
  // Runs before store and now are moved into the task, as it still needs both. A model that cannot
  // be loaded fails the build, whereas the same failure during a reload keeps the old solver.
  auto solver = KIVO_TRY(solver_for(*store, side, now));
  return JointAnglesTask(std::move(store), side, std::move(solver), generation, std::move(now));
}

// Swaps in a new solver when the store's generation has moved on. A failed generation is
// remembered so that it is tried and logged once, not at every frame: with generation_ 4 and a bad
// model at 5, failed_generation_ becomes 5 and later frames return early until the store reaches
// 6. The solver from generation 4 stays in use meanwhile.
void JointAnglesTask::reload_if_changed() {
  const std::uint64_t g = store_->generation();
  if (g == generation_ || failed_generation_ == g) return;
  auto solver = solver_for(*store_, side_, now_);
  if (!solver.ok()) {
    failed_generation_ = g;
    KIVO_WARN(kTarget,
              "hand_joint_angles: failed to reload hand model for sn={} generation={}, keeping previous model: {}",
              store_->device_sn(), g, solver.error());
    return;
  }
  solver_ = std::make_unique<HandSolver>(std::move(solver).value());
  generation_ = g;
  failed_generation_.reset();
  KIVO_INFO(kTarget, "hand_joint_angles: reloaded hand model for sn={} generation={}", store_->device_sn(), g);
}

// Solves one frame and publishes its results, or returns nullopt if the solve fails; in that case
// the slot, the cache and the fusion stage are left untouched and keep what the last good frame
// gave them.
std::optional<schemas::HandJointAngles> JointAnglesTask::on_frame(const schemas::EmfPoseArray& frame) {
  reload_if_changed();
  // The solve is timed on the real clock and not on now_, so an injected clock affects the warning
  // interval below but not the slow-solve check.
  const auto started = HandSolver::Clock::now();
  auto solved = solver_->solve(frame);
  const auto took = HandSolver::Clock::now() - started;
  if (!solved.ok()) {
    const auto t = now_();
    // A glove that fails at every frame would flood the log. The first failure is logged at once,
    // later ones only after kErrorWarnInterval has passed since the last logged one.
    if (!last_error_warning_ || t - *last_error_warning_ >= kErrorWarnInterval) {
      last_error_warning_ = t;
      KIVO_WARN(kTarget, "hand_joint_angles: {}", solved.error());
    }
    return std::nullopt;
  }
  if (took > kSlowSolve) {
    KIVO_DEBUG(kTarget, "hand_joint_angles: IK solve took {}ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  const algorithms::hand_solver::HandSolution& solution = solved.value();
  // Snapshot, cache and fusion are all done before the angles are returned for sending, so whoever
  // is woken by the sent message already finds this frame's results.
  slot_->publish(std::make_shared<const FkSnapshot>(FkSnapshot::from_solution(solution)));
  schemas::HandJointAngles angles = joint_angles_message(solution);
  hand_joint_angles_cache().put(device_sn(), std::make_shared<const schemas::HandJointAngles>(angles));
  run_fusion(FusionFrame{frame, solution, angles});
  return angles;
}

// Runs the fusion stage only while somebody has registered for synthesized output. The stage is
// made at the first frame that needs it; if the factory gives none, the next frame asks again.
void JointAnglesTask::run_fusion(const FusionFrame& frame) {
  if (synthesized_consumers().count(device_sn()) > 0) {
    fusion_active_ = true;
    if (!fusion_) {
      if (const FusionFactory factory = fusion_factory()) fusion_ = factory(store_, side_);
    }
    if (fusion_) fusion_->run(frame);
    return;
  }
  // The flag makes the cleanup below run once, at the first frame after the count drops to zero.
  // The stage is reset but kept, so a consumer that registers later reuses it, and a factory set
  // in between does not replace it.
  if (!fusion_active_) return;
  // The last synthesized consumer has gone.
  fusion_active_ = false;
  synthesized_outputs().remove(device_sn());
  if (fusion_) fusion_->reset();
}

// Called by the guard in run. Releasing the epoch comes first because its result decides whether
// the entries below may be removed at all. Nothing here empties the FK slot, so a publisher
// holding it can still read the last snapshot.
void JointAnglesTask::finish() {
  // A task of this glove built since (its topics subscribed again before this
  // one ended) owns the cache, the outputs and the filter states it shares
  // with its kf_imu tasks; only what is older than it goes.
  if (!model::KfSharedState::release_epoch(device_sn(), kf_epoch_)) return;
  hand_joint_angles_cache().remove(device_sn());
  synthesized_outputs().remove(device_sn());
}

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime) {
  const Handedness side = model::emf_tx_frame(hand_side_entry(values)).side;
  // Built on the calling thread, before anything is spawned, so that a missing store or a bad
  // model reaches the subscriber as an error.
  auto task = JointAnglesTask::build(std::move(store), side);
  if (!task.ok()) return kivo::err(std::move(task).error());
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kOutputCapacity);
  runtime.spawn(run(std::move(input), std::move(tx), std::move(task).value()));
  return std::move(rx);
}

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         JointAnglesTask task) {
  const std::string sn = task.device_sn();
  // However the task ends (its input closed, no receiver left, or aborted
  // with its runtime), the glove's shared state goes with it.
  struct Finish {
    JointAnglesTask& task;
    // Locals of a coroutine are destroyed before its parameters, also when the suspended frame is
    // destroyed, so the referenced task is still alive here.
    ~Finish() { task.finish(); }
  } finish{task};
  const ReceiveTexts receive{kTarget, sn, kLagTopic, "hand_joint_angles handler lagged {} messages",
                             "hand_joint_angles handler: source closed"};
  for (;;) {
    auto next = input.recv();
    auto got = co_await next;
    const Received received = sort_received(got, receive);
    if (received == Received::Closed) break;
    if (received == Received::Lagged) continue;
    SharedBytes message = std::move(got).value();
    // Only the newest of the frames already waiting is solved.
    const std::uint64_t skipped = take_newest(input, message);
    // Frames passed over here count as lag under the same topic as those the channel itself
    // dropped.
    if (skipped > 0) stream_stats::record_lagged_messages(sn, kLagTopic, skipped);
    if (!message) continue;
    auto decoded = kivo_core::codec::decode_postcard<schemas::EmfPoseArray>(*message);
    if (!decoded.ok()) {
      KIVO_WARN(kTarget, "hand_joint_angles: failed to deserialize EmfPoseArray: {}",
                kivo_core::codec::to_string(decoded.error()));
      continue;
    }
    auto angles = task.on_frame(decoded.value());
    // A failed solve sends nothing for this frame, but the loop goes on to the next one.
    if (!angles) continue;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(*angles));
    if (!output.send(std::move(bytes)).ok()) break;
  }
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles
