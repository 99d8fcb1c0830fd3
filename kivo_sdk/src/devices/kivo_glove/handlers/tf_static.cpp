/*
 * Publishes two fixed transforms from the wrist, one to the transmitter and one to the palm IMU,
 * on a timer and not in answer to input. StaticFrames keeps the pose computed from the hand model
 * together with the store generation it belongs to. Before each message run() lets it reload when
 * the generation has moved, and a failed reload keeps the last good pose. The task stops once
 * nobody is receiving.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/tf_static.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_sdk/algorithms/hand_ik_solver.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_model.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tf_static {

namespace {

using kivo_core::schemas::FrameTransform;
using kivo_core::schemas::FrameTransforms;

// Both have unit length, since 0.7071 squared is 0.5. In the x, y, z, w order that tf.cpp uses for
// the same field, the right one is a quarter turn about x and the left one a half turn about the
// axis midway between y and z.
constexpr kivo_core::schemas::Quaternion<float> kRightPalmImu{0.70710677f, 0, 0, 0.70710677f};
constexpr kivo_core::schemas::Quaternion<float> kLeftPalmImu{0, 0.70710677f, 0.70710677f, 0};

kivo::Result<algorithms::Pose, SdkError> wrist_to_tx(params::SdkParamStore& store, Handedness side) {
  // hand_model() takes 1 as the right hand and anything else as the left, so the cast relies on
  // Handedness::Right having the value 1.
  const model::HandModelText model = model::hand_model(store, static_cast<std::uint8_t>(side));
  auto ik = algorithms::HandIk::from_urdf(model ? std::string_view(*model) : std::string_view());
  if (!ik.ok()) return kivo::err(std::move(ik).error());
  return ik.value().wrist_to_emf_tx();
}

}  // namespace

StaticFrames::StaticFrames(params::SdkParamStore::Ptr store, Handedness side, std::string transmitter,
                           std::string palm_imu, algorithms::Pose wrist_to_tx, std::uint64_t generation)
    : store_(std::move(store)),
      side_(side),
      transmitter_(std::move(transmitter)),
      palm_imu_(std::move(palm_imu)),
      wrist_to_tx_(wrist_to_tx),
      generation_(generation) {}

// The store must not be null, as it is used at once; create() checks that. A model that gives no
// pose is an error here, whereas a later reload only logs it.
kivo::Result<StaticFrames, SdkError> StaticFrames::build(params::SdkParamStore::Ptr store, Handedness side,
                                                         std::string transmitter, std::string palm_imu) {
  // The generation is taken before the model, so that a change while it is
  // read is picked up at the next tick.
  const std::uint64_t generation = store->generation();
  auto pose = wrist_to_tx(*store, side);
  if (!pose.ok()) return kivo::err(std::move(pose).error());
  return StaticFrames(std::move(store), side, std::move(transmitter), std::move(palm_imu), pose.value(), generation);
}

void StaticFrames::reload_if_changed() {
  const std::uint64_t g = store_->generation();
  // A generation that has already failed is not tried again, so a bad model is not parsed and
  // logged at every tick. With 3 loaded and 4 failed, ticks at 4 return here and 5 is tried.
  if (g == generation_ || failed_generation_ == g) return;
  auto pose = wrist_to_tx(*store_, side_);
  if (!pose.ok()) {
    failed_generation_ = g;
    KIVO_WARN(kTarget, "tf_static: failed to reload hand model for sn={} generation={}, keeping previous model: {}",
              store_->device_sn(), g, pose.error());
    return;
  }
  // The pose and its generation change together, and only after success, so generation_ names the
  // model in use.
  wrist_to_tx_ = pose.value();
  generation_ = g;
  failed_generation_.reset();
  KIVO_INFO(kTarget, "tf_static: reloaded hand model for sn={} generation={}", store_->device_sn(), g);
}

// The two transforms share parent, timestamp and translation and differ only in child frame and
// rotation. The IMU is thus placed at the transmitter's position.
FrameTransforms StaticFrames::message(std::uint64_t timestamp_us) const {
  const std::string wrist(model::wrist_frame(side_));
  const auto& q = wrist_to_tx_.q;
  FrameTransforms out;
  out.transforms.push_back(FrameTransform{timestamp_us, wrist, transmitter_, wrist_to_tx_.t, {q[0], q[1], q[2], q[3]}});
  out.transforms.push_back(FrameTransform{timestamp_us, wrist, palm_imu_, wrist_to_tx_.t,
                                          side_ == Handedness::Right ? kRightPalmImu : kLeftPalmImu});
  return out;
}

// Microseconds since the system clock's epoch. A clock set before the epoch gives 0, where the
// cast to unsigned would give a huge number.
std::uint64_t wall_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver /*input*/,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime) {
  if (!store) return kivo::err(SdkError(SdkError::Internal{"tf_static: no parameter store"}));
  const model::HandSideEntry entry = hand_side_entry(values);
  const Handedness side = model::emf_tx_frame(entry).side;
  model::StaticFrames names = model::tf_static_frames(entry);
  // The first pose is computed before the channel and the task exist, so a bad model fails the
  // open.
  auto frames = StaticFrames::build(std::move(store), side, std::move(names.transmitter), std::move(names.palm_imu));
  if (!frames.ok()) return kivo::err(std::move(frames).error());
  auto [tx, rx] = kivo::rt::broadcast::channel<kivo_client::stream::SharedBytes>(kOutputCapacity);
  runtime.spawn(run(std::move(tx), std::move(frames).value()));
  return std::move(rx);
}

kivo::rt::Task<void> run(kivo_client::stream::StreamSender output, StaticFrames frames,
                         std::chrono::milliseconds period) {
  // With Skip, ticks missed during a slow reload are not made up in a burst.
  kivo::rt::Interval ticks(period, kivo::rt::MissedTick::Skip);
  for (;;) {
    co_await ticks.tick();
    // Tested ahead of the reload, so that no model is read for a message that nobody would get. A
    // receiver that leaves after this test is covered by the failed send below.
    if (output.receiver_count() == 0) break;
    frames.reload_if_changed();
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
        kivo_core::codec::encode_postcard(frames.message(wall_clock_us())));
    if (!output.send(std::move(bytes)).ok()) break;
  }
  KIVO_DEBUG(kTarget, "tf_static: no receivers left for sn={}, stopping", frames.device_sn());
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tf_static
