/*
 * Runs the two topics derived from the realtime stream, each as a spawned task between an input
 * receiver and a new broadcast channel. Each create function starts its task with the sending end
 * and returns the receiving end. The tasks share one loop and differ in the function that makes
 * the output and in what follows a send. The diagnostics task also reads the device's shared
 * communication state and remembers joint faults between frames.
 */
#include "kivo_sdk/devices/kivo_hand_2/handlers/joint_topics.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/devices/kivo_hand_2/handlers/joint_frames.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/comm_diag_state.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/fault_log.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::devices::kivo_hand_2::handlers {

namespace {

namespace schemas = kivo_core::schemas;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_client::stream::StreamSender;

// The cycle both topics share: receive a realtime-stream frame, decode it,
// make the output with `compute`, send it and then call `after_send` with
// it. A lag is logged and counted under (sn, topic).
template <class Compute, class AfterSend>
kivo::rt::Task<void> run_topic(StreamReceiver input, StreamSender output, std::string sn, std::string_view topic,
                               Compute compute, AfterSend after_send) {
  // The loop has two exits: the input is closed, or a send finds no receiver. A lag, an empty
  // message or a failed decode costs only that message.
  for (;;) {
    auto next = input.recv();
    auto got = co_await next;
    if (!got.ok()) {
      const auto e = got.error();
      if (e.is_closed()) {
        KIVO_DEBUG(kHandlersTarget, "{}: input closed for sn={}, stopping", topic, sn);
        co_return;
      }
      // An error that is not a closed input is taken as a lag, and skipped says how many messages
      // were lost.
      stream_stats::record_lagged_messages(sn, topic, e.skipped);
      KIVO_WARN(kHandlersTarget, "{}: lagged {} messages", topic, e.skipped);
      continue;
    }
    const SharedBytes message = std::move(got).value();
    // A null buffer must be skipped here, since the decode below dereferences it.
    if (!message) continue;
    auto frame = kivo_core::codec::decode_postcard<schemas::RealtimeStreamFrame>(*message);
    if (!frame.ok()) {
      KIVO_WARN(kHandlersTarget, "{}: deserialize RealtimeStreamFrame failed: {}", topic,
                kivo_core::codec::to_string(frame.error()));
      continue;
    }
    auto out = compute(static_cast<const schemas::RealtimeStreamFrame&>(frame.value()));
    // Postcard encoding into a growing buffer cannot fail.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(out));
    // Without this exit the task would go on decoding frames for nobody until the input closed.
    if (!output.send(std::move(bytes)).ok()) {
      KIVO_DEBUG(kHandlersTarget, "{}: no receivers left for sn={}, stopping", topic, sn);
      co_return;
    }
    // Reached only after a successful send, so the fault log covers frames that were really
    // published.
    after_send(out);
  }
}

// Not a coroutine itself: it hands back the task of run_topic, which takes its arguments by value
// and so keeps them in its own frame. The topic is only a view, so it has to be a literal or
// something else that outlives the task.
kivo::rt::Task<void> joint_states_task(StreamReceiver input, StreamSender output, std::string sn) {
  return run_topic(
      std::move(input), std::move(output), std::move(sn), "joint_states",
      [](const schemas::RealtimeStreamFrame& f) { return joint_state_frame(f); },
      [](const schemas::JointStateFrame&) {});
}

kivo::rt::Task<void> joint_diagnostics_task(StreamReceiver input, StreamSender output, std::string sn,
                                            std::shared_ptr<state::CommDiagState> comm) {
  // One memory for each task, shared with the callback. A newly created topic starts with no joint
  // seen, so a fault that is already present is logged again.
  auto memory = std::make_shared<state::JointFaultMemory>();
  // Copied before sn is moved into run_topic, because the order in which call arguments are
  // evaluated is not fixed and the lambda needs the text.
  const std::string device = sn;
  return run_topic(
      std::move(input), std::move(output), std::move(sn), "joint_diagnostics",
      [comm](const schemas::RealtimeStreamFrame& f) {
        // The snapshot is read anew for each frame, so updated figures show up from the next frame
        // on.
        return joint_diagnostics_frame(f, comm->read_snapshot(), std::chrono::steady_clock::now());
      },
      [memory, device](const schemas::JointDiagnosticsFrame& out) {
        // Yields only changes since the previous frame, so a lasting fault does not fill the log
        // at frame rate.
        const auto events = memory->observe(out.joints);
        state::log_fault_events(device, events);
      });
}

}  // namespace

namespace joint_states {

kivo::Result<StreamReceiver, SdkError> create(StreamReceiver input, params::SdkParamStore::Ptr store,
                                              resource_table::DependencyValues /*values*/, kivo::rt::Handle runtime) {
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kJointTopicCapacity);
  runtime.spawn(joint_states_task(std::move(input), std::move(tx), store->device_sn()));
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(rx);
}

}  // namespace joint_states

namespace joint_diagnostics {

kivo::Result<StreamReceiver, SdkError> create(StreamReceiver input, params::SdkParamStore::Ptr store,
                                              resource_table::DependencyValues /*values*/, kivo::rt::Handle runtime) {
  const std::string sn = store->device_sn();
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kJointTopicCapacity);
  // The state is looked up by serial number and created if absent, so the task and other users of
  // that number share one object whichever comes first.
  runtime.spawn(joint_diagnostics_task(std::move(input), std::move(tx), sn, state::comm_diag_state_for(sn)));
  return std::move(rx);
}

}  // namespace joint_diagnostics

}  // namespace kivo_sdk::devices::kivo_hand_2::handlers
