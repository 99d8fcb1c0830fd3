/*
 * Runs a hand's connection on two threads: one reads and decodes frames, the other writes the SDO
 * frames the engine has due. Both work on a shared State rather than on the HandLink, and each
 * holds its own reference to it. PDO frames end in the feedback store and the sink, SDO frames in
 * the engine. A read or write failure is recorded in the engine first and then told to the
 * observer.
 */
#include "kivo_hand/device/core/hand_link.hpp"

#include <array>
#include <system_error>

#include "kivo_hand/device/demux/rx_dispatch.hpp"
#include "kivo_hand/device/wire/hex_dump.hpp"
#include "kivo_hand/frame/hand_frame.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_hand {

kivo::Result<std::shared_ptr<HandLink>, HandError> HandLink::start(std::shared_ptr<HandTransport> transport,
                                                                   FeedbackSink on_feedback) {
  return start(std::move(transport), std::move(on_feedback),
               [](std::function<void()> body) { return std::thread(std::move(body)); });
}

kivo::Result<std::shared_ptr<HandLink>, HandError> HandLink::start(std::shared_ptr<HandTransport> transport,
                                                                   FeedbackSink on_feedback,
                                                                   const ThreadStarter& start_thread) {
  auto state = std::make_shared<State>();
  state->transport = std::move(transport);
  state->on_feedback = std::move(on_feedback);
  std::shared_ptr<HandLink> link(new HandLink(state));

  const std::pair<const char*, void (*)(State&)> workers[] = {{"kivo_hand_rx", &rx_loop}, {"kivo_hand_sdo", &sdo_loop}};
  for (const auto& [name, loop] : workers) {
    try {
      std::lock_guard lock(link->threads_mutex_);
      // The body holds its own reference to State and copies of name and loop, because the thread
      // outlives this function and its worker table.
      link->threads_.push_back(start_thread([state, name = name, loop = loop] {
        kivo::rt::set_current_thread_name(name);
        loop(*state);
      }));
    } catch (const std::system_error& e) {
      const std::string message = fmt::format("cannot start thread {}: {}", name, e.what());
      // When the second thread cannot start, this stops and joins the first, so no worker still
      // uses the transport when it is released below.
      link->shutdown();
      state->transport.reset();
      return kivo::err(HandError(HandError::Internal{message}));
    }
  }
  return link;
}

HandLink::~HandLink() { shutdown(); }

void HandLink::shutdown() {
  state_->engine.record_failure(HandTransportError::Disconnected{});
  state_->stop = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // Swapping the list out makes a second call, such as the destructor after an explicit
    // shutdown, find no threads to join. The joins then run without the lock.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // The last reference dropped on one of the link's own threads: it ends
    // by itself once it returns to its loop.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

void HandLink::record_transport_failure(State& s, std::string_view operation, const HandTransportError& e) {
  KIVO_ERROR(log_target::kDeviceCore, "kivo_hand transport {} failed: {}", operation, e.to_string());
  s.engine.record_failure(e);
  notify_failure(s);
}

void HandLink::notify_failure(State& s) {
  std::function<void()> observer;
  {
    std::lock_guard lock(s.observer_mutex);
    // The observer is copied under the lock and called outside it, so it may itself install
    // another observer without a deadlock.
    observer = s.on_failure;
  }
  if (observer) observer();
}

void HandLink::on_transport_failure(std::function<void()> observer) {
  {
    std::lock_guard lock(state_->observer_mutex);
    state_->on_failure = std::move(observer);
  }
  // A failure that came before the observer is reported at once. One that arrives during this call
  // can be reported both here and by the failing thread, so an observer must bear repeated calls.
  if (state_->engine.failure()) notify_failure(*state_);
}

kivo::Result<kivo::Unit, HandLinkError> HandLink::send_targets(const JointAngles& radians, std::uint8_t mode) {
  auto sent = state_->engine.send_targets(radians, mode, *state_->transport);
  if (!sent && sent.error().is<HandLinkError::TransportFailed>()) notify_failure(*state_);
  return sent;
}

void HandLink::rx_loop(State& s) {
  std::array<std::uint8_t, HandFrame::kMaxSize> buffer{};
  while (!s.stop.load()) {
    s.malformed.flush();
    // The read time-out bounds how long a stop request goes unseen; a time-out by itself is not a
    // failure and just starts the next round.
    auto read = s.transport->read(buffer, kReadTimeout);
    if (!read) {
      if (read.error().is<HandTransportError::Timeout>()) continue;
      record_transport_failure(s, "read", read.error());
      break;
    }
    if (*read == 0) continue;
    const std::span<const std::uint8_t> transfer(buffer.data(), *read);
    const auto frame = HandFrame::decode(transfer);
    if (!frame) {
      if (s.malformed.admit()) {
        KIVO_ERROR(log_target::kDeviceCore, "RX frame decode failed: {}; dump: {}", frame.error().to_string(),
                   hex_dump(transfer));
      }
      continue;
    }
    switch (frame->type) {
      case HandFrame::kTypePdo:
        if (auto feedback = handle_pdo_payload(frame->payload, transfer, &s.malformed)) {
          store_pdo_feedback(s.feedback, *feedback);
          if (s.on_feedback) s.on_feedback(*feedback);
        }
        break;
      case HandFrame::kTypeSdo: handle_sdo_payload(s.engine, frame->payload, transfer, &s.malformed); break;
      default: KIVO_ERROR(log_target::kDeviceCore, "RX frame with unknown type 0x{:02x}", frame->type); break;
    }
  }
  s.malformed.flush(MalformedTransferLog::Clock::now(), true);
}

void HandLink::sdo_loop(State& s) {
  while (!s.stop.load()) {
    for (const auto& frame : s.engine.sdo_poll_step()) {
      auto written = s.transport->write(frame, kWriteTimeout);
      if (!written) {
        record_transport_failure(s, "write", written.error());
        // A failed write ends only this thread; rx_loop goes on until its own read fails or stop
        // is set.
        return;
      }
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
}

}  // namespace kivo_hand
