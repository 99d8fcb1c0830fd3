/*
 * Relays finger and palm IMU messages unchanged while feeding them, decimated, into Kalman filter
 * states. A finger task steps the one filter it belongs to, and the palm task supplies its samples
 * to the filters of all five fingers. The two kinds of task meet in the KfSharedState objects,
 * which are looked up by store, side and finger, and whose filter is touched only under the
 * state's mutex. The handlers look the states up before spawning, and without a store the tasks
 * merely relay.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/kf_imu.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/dependency_values.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/receive_step.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::kf_imu {

using algorithms::kf::Vec3;
using kivo_client::stream::SharedBytes;
using kivo_core::schemas::ImuData;

namespace {

Vec3 vec(const kivo_core::schemas::Vector3F64& v) { return Vec3(v.x, v.y, v.z); }

Handedness side_of(const resource_table::DependencyValues& values) {
  return model::emf_tx_frame(hand_side_entry(values)).side;
}

}  // namespace

// Keeps a moving average of the step time and logs it with the step rate once per kReportEvery
// steps. Each sample moves the average by 2 percent of the difference: from 100 us, a step of 600
// us gives 100 + 0.02 * 500 = 110 us.
void StepHealth::add(std::string_view finger, double us, std::chrono::steady_clock::time_point now) {
  ema_ += 0.02 * (us - ema_);
  ++total_;
  if (++window_steps_ < kReportEvery) return;
  const double secs = std::chrono::duration<double>(now - window_start_).count();
  // The rate counts filter steps after decimation, not received messages. The guard avoids a
  // division by zero if the whole window falls on one clock reading.
  const double rate = secs > 0 ? static_cast<double>(window_steps_) / secs : 0.0;
  KIVO_DEBUG(kTarget, "kf step health [{}]: ema={:.0f}us/step (budget 2000), rate={:.0f}Hz (target 500), total {}",
             finger, ema_, rate, total_);
  window_steps_ = 0;
  window_start_ = now;
}

// The returned handler may be called many times, so finger is copied into each task and not moved
// out of the closure.
resource_table::VirtualResourceHandler finger_handler(std::string finger) {
  return [finger = std::move(finger)](
             kivo_client::stream::StreamReceiver input, params::SdkParamStore::Ptr store,
             resource_table::DependencyValues values,
             kivo::rt::Handle runtime) -> kivo::Result<kivo_client::stream::StreamReceiver, SdkError> {
    // A null state is accepted by run_finger, which then forwards messages without filtering.
    auto state = store ? model::KfSharedState::get_or_create(*store, side_of(values), finger) : nullptr;
    auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kOutputCapacity);
    runtime.spawn(run_finger(std::move(input), std::move(tx), finger, std::move(state)));
    return std::move(rx);
  };
}

// Looks up the same shared states as the finger handlers do for this store and side. The array has
// five places, so kFingers must not grow beyond that without changing it and run_palm.
resource_table::VirtualResourceHandler palm_handler() {
  return [](kivo_client::stream::StreamReceiver input, params::SdkParamStore::Ptr store,
            resource_table::DependencyValues values,
            kivo::rt::Handle runtime) -> kivo::Result<kivo_client::stream::StreamReceiver, SdkError> {
    std::array<std::shared_ptr<model::KfSharedState>, 5> fingers;
    if (store) {
      const Handedness side = side_of(values);
      for (std::size_t i = 0; i < kFingers.size(); ++i)
        fingers[i] = model::KfSharedState::get_or_create(*store, side, kFingers[i]);
    }
    auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kOutputCapacity);
    runtime.spawn(run_palm(std::move(input), std::move(tx), std::move(fingers)));
    return std::move(rx);
  };
}

// Decodes every message, even those the decimator will leave out, so a message that is not valid
// ImuData is logged and dropped and not passed on. The palm loop differs in this.
kivo::rt::Task<void> run_finger(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                                std::string finger, std::shared_ptr<model::KfSharedState> state) {
  Decimator decimator;
  StepHealth health(std::chrono::steady_clock::now());
  // The lag topic is left empty, which makes log_lagged write the warning without recording stream
  // statistics. The doubled braces survive this first formatting as a plain placeholder for the
  // number of lagged messages.
  const ReceiveTexts receive{kTarget,
                             {},
                             {},
                             fmt::format("kf_imu[{}] handler: lagged {{}} messages", finger),
                             fmt::format("kf_imu[{}] handler: source closed", finger)};
  for (;;) {
    auto next = input.recv();
    auto got = co_await next;
    const Received received = sort_received(got, receive);
    if (received == Received::Closed) co_return;
    if (received == Received::Lagged) continue;
    SharedBytes message = std::move(got).value();
    if (!message) continue;
    auto decoded = kivo_core::codec::decode_postcard<ImuData>(*message);
    if (!decoded.ok()) {
      KIVO_WARN(kTarget, "kf_imu handler: failed to deserialize ImuData: {}",
                kivo_core::codec::to_string(decoded.error()));
      continue;
    }
    // The decimator is asked first, so it is consulted for each decoded message whether or not
    // there is a state to step.
    if (decimator.due() && state) {
      const ImuData& s = decoded.value();
      // Taken before the lock, so the reported step time includes any wait for the palm task to
      // let go of the mutex.
      const auto t0 = std::chrono::steady_clock::now();
      {
        std::lock_guard lk(state->mu);
        state->filter.step_imu(vec(s.linear_acceleration), vec(s.angular_velocity));
      }
      const auto t1 = std::chrono::steady_clock::now();
      health.add(finger, std::chrono::duration<double, std::micro>(t1 - t0).count(), t1);
    }
    // Sends the bytes as they were received; the filter's result travels through the shared state
    // and not through this stream.
    if (!output.send(std::move(message)).ok()) co_return;
  }
}

// Palm counterpart of run_finger. It decodes only the messages that are due, so those in between
// are relayed without a look at their content.
kivo::rt::Task<void> run_palm(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                              std::array<std::shared_ptr<model::KfSharedState>, 5> fingers) {
  Decimator decimator;
  const ReceiveTexts receive{
      kTarget, {}, {}, "kf_imu palm handler: lagged {} messages", "kf_imu palm handler: source closed"};
  for (;;) {
    auto next = input.recv();
    auto got = co_await next;
    const Received received = sort_received(got, receive);
    if (received == Received::Closed) co_return;
    if (received == Received::Lagged) continue;
    SharedBytes message = std::move(got).value();
    if (!message) continue;
    if (decimator.due()) {
      auto decoded = kivo_core::codec::decode_postcard<ImuData>(*message);
      // Unlike in run_finger, a message that fails to decode is still forwarded below; only the
      // filters miss it.
      if (!decoded.ok()) {
        KIVO_WARN(kTarget, "kf_imu palm handler: failed to deserialize ImuData: {}",
                  kivo_core::codec::to_string(decoded.error()));
      } else {
        const ImuData& s = decoded.value();
        // Each mutex is held for one feed only, so a finger's step waits for its own feed and not
        // for all five. A finger without a state is skipped.
        for (const auto& f : fingers) {
          if (!f) continue;
          std::lock_guard lk(f->mu);
          f->filter.feed_palm(vec(s.linear_acceleration), vec(s.angular_velocity));
        }
      }
    }
    if (!output.send(std::move(message)).ok()) co_return;
  }
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::kf_imu
