/*
 * Merges a device's IMU and EMF subscriptions into a single queue of step items.
 * subscribe_step_streams opens both subscriptions and starts a forwarding task for each; the tasks
 * share the queue and one stop token, and item_of wraps the decoded messages. The two tasks run
 * independently, so the order of IMU items relative to EMF items in the queue is not a time order.
 */
#include "kivo_sdk/executors/calibrate_imu_mount/step_streams.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {
namespace {

using kivo_core::schemas::EmfPoseArray;
using kivo_core::schemas::ImuData;
using Queue = kivo::rt::mpsc::UnboundedSender<ImuMountStepStream>;

// An IMU message with non-finite values gives no item, and forward passes over it without ending
// the stream.
std::optional<ImuMountStepStream> item_of(ImuData msg) {
  auto sample = imu_sample_of(msg);
  if (!sample) return std::nullopt;
  return ImuMountStepStream(*sample);
}
std::optional<ImuMountStepStream> item_of(EmfPoseArray msg) { return ImuMountStepStream(std::move(msg)); }

// Runs until the subscription ends or fails, the queue's receiver is gone or
// the stop token fires.
template <class T>
kivo::rt::Task<void> forward(hub::RawSubscription sub, Queue queue, kivo::rt::CancellationToken stop) {
  for (;;) {
    // The stop signal is listed first in a biased select, so it wins when a message is ready at
    // the same moment; index 0 below means stopped.
    auto stopped = stop.cancelled();
    auto next = sub.next_raw();
    auto got = co_await kivo::rt::select_biased(std::move(stopped), std::move(next));
    if (got.index() == 0) co_return;
    auto bytes = std::get<1>(std::move(got));
    if (!bytes) co_return;
    auto msg = hub::Subscription<T>::decode(*bytes.value(), sub.data_format());
    if (!msg) co_return;
    auto item = item_of(std::move(msg).value());
    // A missing item only skips this round, while a refused send ends the task.
    if (item && !queue.send(std::move(*item))) co_return;
  }
}

}  // namespace

// Converts microseconds to seconds, so 1500000 becomes 1.5, and refuses the whole sample if the
// time or any axis is not finite.
std::optional<ImuMountSample> imu_sample_of(const ImuData& msg) {
  ImuMountSample s;
  s.t = static_cast<double>(msg.header.timestamp_us) * 1e-6;
  s.gyro = {msg.angular_velocity.x, msg.angular_velocity.y, msg.angular_velocity.z};
  s.accel = {msg.linear_acceleration.x, msg.linear_acceleration.y, msg.linear_acceleration.z};
  if (!std::isfinite(s.t) || !s.gyro.allFinite() || !s.accel.allFinite()) return std::nullopt;
  return s;
}

kivo::Result<StepStreams, std::string> subscribe_step_streams(const device::KivoDevice& device,
                                                              std::string_view imu_topic) {
  // Both subscriptions have to succeed before a task is started, so an early error return leaves
  // no forwarder running.
  auto imu = device.subscribe<ImuData>(imu_topic);
  if (!imu) return kivo::err(fmt::format("subscribe '{}': {}", imu_topic, imu.error().to_string()));
  auto emf = device.subscribe<EmfPoseArray>(kEmfTopic);
  if (!emf) return kivo::err(fmt::format("subscribe '{}': {}", kEmfTopic, emf.error().to_string()));

  auto [tx, rx] = kivo::rt::mpsc::unbounded_channel<ImuMountStepStream>();
  kivo::rt::CancellationToken stop;
  (void)kivo::rt::spawn(forward<ImuData>(std::move(imu).value().into_raw(), tx, stop));
  (void)kivo::rt::spawn(forward<EmfPoseArray>(std::move(emf).value().into_raw(), tx, stop));
  // The handle is built on the token both tasks wait for; their own task handles were dropped
  // above.
  return StepStreams{std::move(rx), StopHandle(stop)};
}

}  // namespace kivo_sdk::executors::calibrate_imu_mount
