/*
 * Computes a contact residual for each tactile frame, caches it with its score under the glove's
 * serial number and publishes the residual alone. ResidualTask holds the model state: on_frame()
 * checks the frame length, fetches the cached joint angles, polls for a changed model and only
 * then computes. A model that fails to load puts the task in a fail-closed state, and create()
 * turns that into an error before a channel exists. run() decodes, steps and encodes, and removes
 * the cache entry when it ends.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/tactile_residual.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/newest_loop.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/devices/kivo_glove/model/tactile_len.hpp"
#include "kivo_tactile_calibrator/model_loader.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tactile_residual {

namespace schemas = kivo_core::schemas;
namespace tc = kivo_tactile_calibrator;
using kivo_client::stream::SharedBytes;

namespace {

// The layout is 24 x 31 = 744 values, which is the dimension the load error reports as expected.
constexpr std::size_t kTaxels = 744;
constexpr std::uint16_t kTactileSchema = 0x100;

constexpr NewestLoopTexts kTexts{kTarget, "tactile_residual", "tactile_residual handler lagged {} messages",
                                 "tactile_residual handler lagged {} messages while draining",
                                 "tactile_residual handler: source closed"};

std::string dir_text(const std::optional<std::filesystem::path>& dir) {
  return dir ? dir->string() : std::string("(no model directory)");
}

}  // namespace

// There are three outcomes: a model that cannot be loaded is an error, a load that succeeds but
// finds no model gives the placeholder, and otherwise the loaded model is moved out. Only the
// first makes the task fail closed.
kivo::Result<tc::ContactModel, std::string> load_model(const std::optional<std::filesystem::path>& dir) {
  auto loaded = tc::load_contact_model_dir(dir);
  if (!loaded.ok()) return kivo::err(loaded.error().to_string());
  if (!loaded->has_value()) return tc::ContactModel::placeholder();
  return std::move(**loaded);
}

// Gives the joint angles as one flat array, or nothing when they are absent, have fewer than five
// fingers, lack a timestamp on either side or are too old. The residual is then computed without
// joints rather than with stale ones.
std::optional<JointState> joint_state(const schemas::HandJointAngles* angles, std::uint64_t tactile_us) {
  if (angles == nullptr || angles->fingers.size() < 5) return std::nullopt;
  const std::uint64_t joint_us = angles->header.timestamp_us;
  if (tactile_us == 0 || joint_us == 0) return std::nullopt;
  // Joint angles later than the tactile frame count as age 0, which also avoids unsigned wrap:
  // tactile 900 and joint 1000 give 0, tactile 1000 and joint 900 give 100.
  const std::uint64_t age = tactile_us > joint_us ? tactile_us - joint_us : 0;
  if (age > kMaxJointAgeUs) return std::nullopt;
  JointState q{};
  for (std::size_t f = 0; f < 5; ++f) {
    // Four angles per finger, finger by finger: finger 2, joint 3 lands at index 11.
    for (std::size_t j = 0; j < 4; ++j) q[f * 4 + j] = angles->fingers[f].angles[j];
  }
  return q;
}

// The lambda that builds state_ reads sn_ and watch_ and writes fail_closed_ and load_error_.
// Members are initialised in declaration order, so these four must stay declared ahead of state_.
ResidualTask::ResidualTask(const params::SdkParamStore& store)
    : sn_(store.device_sn()), watch_(contact_model_dir(store, kTarget)), state_([&] {
        auto model = load_model(watch_.dir());
        if (model.ok()) return std::move(model).value();
        KIVO_ERROR(kTarget,
                   "tactile_residual: contact model INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). Fail-closed: "
                   "NOT publishing residual until a {}-dim contact model is provided (no all-zero 'no contact' "
                   "output).",
                   sn_, model.error(), kTaxels, kTaxels);
        fail_closed_ = true;
        load_error_ = model.error();
        return tc::ContactModel::placeholder();
      }()) {}

// The change is committed only after the new model is in use. A rejected one leaves the old state
// running and the change uncommitted, so that a later poll can offer it again.
void ResidualTask::poll_model() {
  auto changed = watch_.poll();
  if (!changed) return;
  auto model = load_model(watch_.dir());
  if (!model.ok()) {
    KIVO_WARN(kTarget, "tactile_residual: model reload rejected; will retry after the next poll");
    return;
  }
  // A new state: the velocities and the smoothing start again.
  state_ = tc::TactileResidualState(std::move(model).value());
  fail_closed_ = false;
  KIVO_INFO(kTarget, "tactile_residual: reloaded contact model for sn={} from {}", sn_, dir_text(watch_.dir()));
  watch_.commit(std::move(*changed));
}

// Sums the step times and logs average and maximum once per kTimingWindow steps, then starts a new
// window. The average is an integer division, so fractions of a microsecond are dropped.
void ResidualTask::add_timing(std::uint64_t micros) {
  timing_sum_us_ += micros;
  if (micros > timing_max_us_) timing_max_us_ = micros;
  if (++timing_steps_ < kTimingWindow) return;
  KIVO_DEBUG(kTarget, "tactile_residual step timing (n={}): avg={}us max={}us", kTimingWindow,
             timing_sum_us_ / kTimingWindow, timing_max_us_);
  timing_sum_us_ = timing_max_us_ = 0;
  timing_steps_ = 0;
}

std::optional<schemas::TactileResidual> ResidualTask::on_frame(const schemas::TactileFrame& frame) {
  const std::size_t len = frame.data.size();
  if (!model::check_tactile_len("tactile", kTactileSchema, model::tactile_len_class(len), len, sn_)) {
    return std::nullopt;
  }
  const auto angles = hand_joint_angles_cache().get(sn_);
  const std::optional<JointState> q = joint_state(angles.get(), frame.header.timestamp_us);
  // Polling comes before the fail-closed test because a successful reload clears that flag, and
  // this same frame can then be processed.
  poll_model();
  if (fail_closed_) return std::nullopt;

  const auto started = std::chrono::steady_clock::now();
  std::optional<std::span<const double>> joints;
  // The span points into q, which therefore has to live until the computation below is done.
  if (q) joints = std::span<const double>(*q);
  std::optional<tc::ResidualFrame> computed =
      tc::compute_tactile_residual(state_, frame.data, joints, frame.header.timestamp_us);
  // When the computation yields nothing, a substitute built from the raw frame is cached and
  // published in its place, so the stream does not skip this frame.
  tc::ResidualFrame result = computed ? std::move(*computed) : tc::fail_closed_residual(frame.data);
  add_timing(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()));

  auto entry = std::make_shared<TactileResidualEntry>();
  entry->residual.header = frame.header;
  entry->residual.data = std::move(result.residual);
  entry->score = std::move(result.score);
  // The copy is taken before the entry is moved into the cache. The score stays in the cached
  // entry only.
  schemas::TactileResidual published = entry->residual;
  tactile_residual_cache().put(sn_, std::move(entry));
  return published;
}

void ResidualTask::finish() const { tactile_residual_cache().remove(sn_); }

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues /*values*/,
                                                                   const kivo::rt::Handle& runtime) {
  if (!store) return kivo::err(SdkError(SdkError::Internal{"tactile_residual: no parameter store"}));
  // The model is loaded here, in the caller and before the spawn, so that a load failure can still
  // be returned.
  ResidualTask task(*store);
  // A subscriber would get nothing at all: it is told at the open instead.
  if (task.fail_closed()) {
    return kivo::err(SdkError(SdkError::InvalidData{fmt::format(
        "tactile_residual: contact model INCOMPATIBLE for sn={}: {}", task.device_sn(), task.load_error())}));
  }
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kOutputCapacity);
  runtime.spawn(run(std::move(input), std::move(tx), std::move(task)));
  return std::move(rx);
}

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         ResidualTask task) {
  // However the task ends, the glove's cached residual goes with it.
  struct Finish {
    const ResidualTask& task;
    // The reference stays good because a coroutine's parameters outlive its local variables.
    ~Finish() { task.finish(); }
  } finish{task};
  // An empty message, one that does not decode and one that on_frame() refuses all yield nothing
  // to send.
  auto step = [&task](const SharedBytes& message) -> std::optional<std::vector<std::uint8_t>> {
    if (!message) return std::nullopt;
    auto decoded = kivo_core::codec::decode_postcard<schemas::TactileFrame>(*message);
    if (!decoded.ok()) {
      KIVO_WARN(kTarget, "tactile_residual: failed to deserialize TactileFrame: {}",
                kivo_core::codec::to_string(decoded.error()));
      return std::nullopt;
    }
    auto residual = task.on_frame(decoded.value());
    if (!residual) return std::nullopt;
    // Encoding into a growing buffer cannot fail, so there is no encode error.
    return kivo_core::codec::encode_postcard(*residual);
  };
  // The loop is awaited here, not returned as a task, because step and the arguments refer to this
  // coroutine's own frame.
  co_await run_newest_loop(input, output, task.device_sn(), kTexts, step);
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tactile_residual
