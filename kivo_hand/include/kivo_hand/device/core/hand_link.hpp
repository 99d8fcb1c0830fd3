// HandLink: the running link to one hand over its transport. It owns the SDO
// engine and two threads: "kivo_hand_rx" reads transfers, decodes frames and
// dispatches SDO replies and PDO feedback; "kivo_hand_sdo" runs the SDO poll
// step about every 5 ms and writes its frames. The first transport failure
// either thread meets is kept, ends that thread and releases every waiting
// SDO call; the link never recovers from it. A failure observer hears of
// it at once, on the thread that met it.
//
// Malformed transfers are logged with their dumps up to a limit, then
// counted in one summary line per interval (MalformedTransferLog).
//
// Every decoded PDO feedback is stored into the link's JointFeedback (which
// keeps its last values after a failure) before it goes to the optional
// feedback sink.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hand/device/core/joint_feedback.hpp"
#include "kivo_hand/device/wire/malformed_transfer_log.hpp"
#include "kivo_hand/device/wire/pdo_codec.hpp"
#include "kivo_hand/device/wire/sdo_engine.hpp"
#include "kivo_hand/error/driver_errors.hpp"
#include "kivo_hand/error/hand_error.hpp"
#include "kivo_hand/transport/hand_transport.hpp"

namespace kivo_hand {

class HandLink {
 public:
  // Receives every decoded PDO feedback, on the receive thread.
  using FeedbackSink = std::function<void(const PdoFeedback&)>;

  static constexpr std::chrono::milliseconds kReadTimeout{50};
  static constexpr std::chrono::milliseconds kWriteTimeout{1000};
  static constexpr std::chrono::milliseconds kPollPeriod{5};

  // Starts one of the link's threads running `body`; throws std::system_error
  // when the thread cannot be started, as std::thread does.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // Starts both threads over `transport`. A thread that cannot start fails
  // the start with HandError::Internal; a thread already started is stopped
  // and the transport is released.
  static kivo::Result<std::shared_ptr<HandLink>, HandError> start(std::shared_ptr<HandTransport> transport,
                                                                  FeedbackSink on_feedback = {});
  // The same with the link's threads started by `start_thread`.
  static kivo::Result<std::shared_ptr<HandLink>, HandError> start(std::shared_ptr<HandTransport> transport,
                                                                  FeedbackSink on_feedback,
                                                                  const ThreadStarter& start_thread);

  // Shuts the link down.
  ~HandLink();
  HandLink(const HandLink&) = delete;
  HandLink& operator=(const HandLink&) = delete;

  // Records Disconnected unless a failure is recorded, releases every waiting
  // call, stops both threads and waits for them (not for the calling thread
  // when it is one of them).
  void shutdown();

  // Called once a transport failure is recorded (at once when one already
  // is), on the thread that met it; replaces the previous observer. It must
  // not wait for the link.
  void on_transport_failure(std::function<void()> observer);

  kivo::Result<kivo::Unit, HandLinkError> check_link() const { return state_->engine.check_link(); }
  kivo::Result<SdoResults, HandLinkError> sdo_read(std::span<const SdoKey> keys, std::chrono::milliseconds timeout) {
    return state_->engine.sdo_read(keys, timeout);
  }
  kivo::Result<kivo::Unit, HandLinkError> sdo_write(std::span<const SdoWrite> writes,
                                                    std::chrono::milliseconds timeout) {
    return state_->engine.sdo_write(writes, timeout);
  }
  // One target frame written on the calling thread; no reply awaited.
  kivo::Result<kivo::Unit, HandLinkError> send_targets(const JointAngles& radians, std::uint8_t mode);
  // The latest feedback the hand streamed.
  const JointFeedback& feedback() const noexcept { return state_->feedback; }

 private:
  // What the threads share with the link; they keep it alive.
  struct State {
    std::shared_ptr<HandTransport> transport;
    SdoEngine engine;
    FeedbackSink on_feedback;
    JointFeedback feedback;
    MalformedTransferLog malformed;  // the receive thread's
    std::atomic<bool> stop{false};
    std::mutex observer_mutex;
    std::function<void()> on_failure;  // under observer_mutex
  };

  explicit HandLink(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static void rx_loop(State& s);
  static void sdo_loop(State& s);
  static void record_transport_failure(State& s, std::string_view operation, const HandTransportError& e);
  static void notify_failure(State& s);

  std::shared_ptr<State> state_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace kivo_hand
