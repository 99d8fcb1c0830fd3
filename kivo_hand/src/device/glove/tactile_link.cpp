/*
 * Runs request and answer exchanges plus a data stream over one shared transport. A receive thread
 * reads chunks and splits them into frames; answers go to the single slot in State, and data
 * frames go to the queue while streaming is on. A caller of request fills that slot, writes its
 * frame and sleeps on slot_cv until an answer arrives, the link is lost or closed, or the deadline
 * passes. slot_mutex guards the slot, and request_mutex_ keeps it to one request at a time.
 */
#include "kivo_hand/device/glove/tactile_link.hpp"

#include <fmt/format.h>

#include <system_error>

#include "kivo_hand/device/glove/tactile_scan.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_hand {

// The thread captures the shared State and not the link, so State stays alive even when close has
// to detach the thread. A failed thread start is returned as an Internal error instead of an
// exception.
kivo::Result<std::unique_ptr<TactileLink>, HandError> TactileLink::start(
    std::shared_ptr<HandTransport> transport, std::shared_ptr<TactileFrameQueue> queue,
    std::shared_ptr<std::atomic<bool>> connection_lost, const ThreadStarter& start_thread) {
  auto state = std::make_shared<State>();
  state->transport = std::move(transport);
  state->queue = std::move(queue);
  state->connection_lost = std::move(connection_lost);
  std::unique_ptr<TactileLink> link(new TactileLink(state));
  auto body = [state] {
    kivo::rt::set_current_thread_name("kivo_glove_rx");
    rx_loop(*state);
  };
  try {
    link->thread_ = start_thread ? start_thread(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    state->closed = true;
    return kivo::err(HandError(HandError::Internal{fmt::format("cannot start thread kivo_glove_rx: {}", e.what())}));
  }
  return link;
}

TactileLink::~TactileLink() { close(); }

// closed is set and signalled under slot_mutex, so a request that is between its checks and its
// wait can't miss the wake-up. A second call finds an empty thread_ and returns early.
void TactileLink::close() {
  {
    std::lock_guard lock(state_->slot_mutex);
    state_->closed = true;
    state_->slot_cv.notify_all();
  }
  std::thread t;
  {
    std::lock_guard lock(thread_mutex_);
    t.swap(thread_);
  }
  if (!t.joinable()) return;
  // A thread can't join itself, so a close that runs on the receive thread detaches it, and the
  // loop ends when it next tests closed.
  if (t.get_id() == std::this_thread::get_id()) t.detach();
  else t.join();
}

void TactileLink::rx_loop(State& s) {
  std::vector<std::uint8_t> chunk(kReadSize);
  std::vector<std::uint8_t> acc;
  acc.reserve(kAccumulateCapacity);
  while (!s.closed.load()) {
    auto read = s.transport->read(chunk, kReadTimeout);
    // A timeout is normal on a quiet link and brings the loop back to its closed test, so
    // kReadTimeout sets how soon a close is noticed.
    if (!read && read.error().is<HandTransportError::Timeout>()) continue;
    if (!read) {
      std::lock_guard lock(s.slot_mutex);
      s.connection_lost->store(true);
      s.slot_cv.notify_all();
      return;
    }
    if (*read == 0) continue;
    acc.insert(acc.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*read));
    const std::size_t done = scan_tactile_stream(
        acc, [&s](std::span<const std::uint8_t> f) { on_response(s, f); },
        [&s](std::span<const std::uint8_t> f) { on_data(s, f); });
    // Only scanned bytes are removed. A frame cut off at the end of a chunk stays until later
    // reads complete it: with 100 bytes held and done at 90, the last 10 move to the front.
    acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(done));
  }
}

void TactileLink::on_response(State& s, std::span<const std::uint8_t> bytes) {
  auto r = decode_tactile_response(bytes);
  if (!r) {
    KIVO_DEBUG(log_target::kDeviceGlove, "tactile response frame dropped: {}", r.error().to_string());
    return;
  }
  std::lock_guard lock(s.slot_mutex);
  // Matching the sequence drops late answers: if request 7 timed out and 8 is waiting, an answer
  // to 7 is ignored.
  if (s.slot == SlotState::Idle || r->command != s.slot_command || r->sequence != s.slot_sequence) return;
  s.answer = std::move(*r);
  s.slot = SlotState::Answered;
  s.slot_cv.notify_all();
}

void TactileLink::on_data(State& s, std::span<const std::uint8_t> bytes) {
  auto f = decode_tactile_data(bytes);
  if (!f) {
    if (f.error().is<TactileFrameError::CrcMismatch>()) s.crc_failures.fetch_add(1);
    else KIVO_DEBUG(log_target::kDeviceGlove, "tactile data frame dropped: {}", f.error().to_string());
    return;
  }
  if (s.streaming.load()) s.queue->push(*f);
}

kivo::Result<std::vector<std::uint8_t>, HandError> TactileLink::request(std::uint16_t command,
                                                                        std::span<const std::uint8_t> payload,
                                                                        std::chrono::milliseconds timeout) {
  std::lock_guard lock(request_mutex_);
  const auto deadline = Clock::now() + timeout;
  auto r = request_once(command, payload, deadline);
  if (!r) {
    const auto* bad = r.error().get_if<HandError::TactileBadWireStatus>();
    // One retry, under the same deadline: if the first try took 30 of 100 ms, the second has 70
    // left. BadCrc means either that the answer failed its own check or that the device reported
    // it.
    if (bad && bad->status == TactileWireStatus::BadCrc) r = request_once(command, payload, deadline);
  }
  return r;
}

kivo::Result<std::vector<std::uint8_t>, HandError> TactileLink::request_once(std::uint16_t command,
                                                                             std::span<const std::uint8_t> payload,
                                                                             Clock::time_point deadline) {
  State& s = *state_;
  if (s.connection_lost->load()) return kivo::err(HandError(HandError::TactileConnectionLost{}));
  if (s.closed.load()) return kivo::err(HandError(HandError::SessionClosed{}));
  const std::uint16_t sequence = s.sequence.fetch_add(1);
  const auto set_idle = [&s] {
    std::lock_guard lock(s.slot_mutex);
    s.slot = SlotState::Idle;
    s.answer.reset();
  };
  {
    // The slot must be Waiting before the write, because the answer can arrive before write
    // returns and on_response drops answers to an idle slot.
    std::lock_guard lock(s.slot_mutex);
    s.slot = SlotState::Waiting;
    s.slot_command = command;
    s.slot_sequence = sequence;
    s.answer.reset();
  }
  auto frame = encode_tactile_request(command, sequence, payload);
  if (!frame) {
    set_idle();
    return kivo::err(HandError(
        HandError::InvalidArgument{fmt::format("tactile command payload rejected: {}", frame.error().to_string())}));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto written = s.transport->write(*frame, std::max(left, std::chrono::milliseconds(0)));
  if (!written) {
    set_idle();
    if (written.error().is<HandTransportError::Disconnected>()) s.connection_lost->store(true);
    return kivo::err(HandError(HandError::TactileConnectionLost{}));
  }
  std::unique_lock lock(s.slot_mutex);
  for (;;) {
    // Tested first, so an answer that arrived just before a loss, close or deadline is still
    // delivered.
    if (s.slot == SlotState::Answered) {
      TactileResponse r = std::move(*s.answer);
      s.answer.reset();
      s.slot = SlotState::Idle;
      if (!r.crc_ok) return kivo::err(HandError(HandError::TactileBadWireStatus{TactileWireStatus::BadCrc}));
      const auto status = r.status();
      if (!status) {
        return kivo::err(
            HandError(HandError::Internal{fmt::format("unknown tactile status byte 0x{:02X}", r.status_byte)}));
      }
      if (*status == TactileWireStatus::Ok) return std::move(r.payload);
      return kivo::err(HandError(HandError::TactileBadWireStatus{*status}));
    }
    const auto fail = [&s](HandError e) -> kivo::Result<std::vector<std::uint8_t>, HandError> {
      s.slot = SlotState::Idle;
      return kivo::err(std::move(e));
    };
    if (s.connection_lost->load()) return fail(HandError::TactileConnectionLost{});
    if (s.closed.load()) return fail(HandError::SessionClosed{});
    if (Clock::now() >= deadline) return fail(HandError::TactileFrameTimeout{});
    s.slot_cv.wait_until(lock, deadline);
  }
}

}  // namespace kivo_hand
