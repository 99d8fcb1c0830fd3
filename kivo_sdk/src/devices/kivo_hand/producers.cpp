// The hand composite's three producer threads and the realtime lease rule.
#include <pthread.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "devices/kivo_hand/composite_state.hpp"
#include "kivo_client/runtimes/runtimes.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/devices/kivo_hand/composite.hpp"

namespace kivo_sdk::devices::kivo_hand::composite_detail {

namespace {

using kivo_core::codec::encode_postcard;
using kivo_core::schemas::HandJointStates;
using kivo_core::schemas::TactileGloveFrame;
using kivo_core::schemas::TactileGloveStatus;

// The state stream sends at up to 1000 frames a second; the drain polls every 2 ms and status goes
// out about 20 times a second.
constexpr std::chrono::milliseconds kStatePeriod{1};
constexpr std::chrono::milliseconds kDrainPoll{2};
constexpr std::chrono::milliseconds kStatusPeriod{50};

// OS thread names hold 15 bytes.
void name_this_thread(std::string_view name) {
  // Sixteen zeroed bytes and at most 15 copied keep the terminator. "kivo_hand_state_stream" shows
  // as "kivo_hand_state", and both tactile threads show as "kivo_hand_tacti".
  char shown[16] = {};
  name.copy(shown, std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), shown);
}

void send(const kivo_client::stream::StreamSender& tx, std::vector<std::uint8_t> bytes) {
  (void)tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

// An idle producer about to end gives its running flag back; a receiver that
// subscribed while the flag still read "running" keeps it going, unless a
// new producer has already taken the flag.
bool stay_for_late_receiver(std::atomic<bool>& running, const kivo_client::stream::StreamSender& tx) {
  // The flag is cleared before receivers are counted. A subscriber arriving later sees it free and
  // can start a producer; one that arrived earlier is counted here. The exchange then decides: an
  // old value of false means this thread took the flag back and stays, true means a successor
  // holds it.
  running.store(false);
  if (tx.receiver_count() == 0) return false;
  return !running.exchange(true);
}

// Counts the release of one lease on `a`: the last lease of the slot's own
// controller empties the slot and detaches it; the last lease of all after a
// disconnect closes the hand session.
void release_lease(const std::shared_ptr<State>& s, const std::shared_ptr<Attachment>& a) {
  bool close_now = false;
  {
    // Lock order is slot_mutex, then hand_mutex. Code taking both must keep that order or it can
    // deadlock.
    std::lock_guard slot(s->slot_mutex);
    --a->leases;
    --s->outstanding_leases;
    // An attachment already replaced in the slot fails this test, so its last release leaves the
    // newer controller attached.
    if (a->leases == 0 && s->slot == a) {
      s->slot.reset();
      std::lock_guard hand(s->hand_mutex);
      if (s->hand) s->hand->detach_realtime();
    }
    if (s->outstanding_leases == 0 && s->close_when_released) {
      s->close_when_released = false;
      close_now = true;
    }
  }
  // Runs after slot_mutex is released, so a slow close does not hold up other lease work.
  if (close_now) close_hand_session(*s);
}

}  // namespace

std::uint64_t wall_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::uint64_t wall_clock_ms() { return wall_clock_us() / 1000; }

bool tactile_attached(const State& s) noexcept {
  // tactile_lost is dereferenced only when glove_paired is true, so pairing must have set the
  // pointer.
  return s.glove_paired && !s.tactile_lost->load(std::memory_order_acquire);
}

bool live(const State& s) noexcept { return !s.closed.load() && !s.link_lost.load(); }

void lose_link(State& s) {
  {
    std::lock_guard wake(s.wake_mutex);
    // Set under wake_mutex so that a producer between its check and its wait cannot miss the
    // notification. Only the first loss on an open composite goes further.
    if (s.link_lost.exchange(true) || s.closed.load()) return;
  }
  s.wake.notify_all();
  KIVO_WARN(kCompositeLogTarget, "[{}] kivo_hand link lost: streams ended", s.serial_number);
  // The streams end once the producers, woken above, let go of their senders.
  {
    // Declared before the lock, so it is destroyed after it: the senders are dropped with
    // channels_mutex free.
    std::optional<Channels> taken;
    std::lock_guard lock(s.channels_mutex);
    taken = std::move(s.channels);
    s.channels.reset();
  }
  report_link_lost(s);
}

void report_link_lost(State& s) {
  std::function<void()> observer;
  {
    std::lock_guard lock(s.lost_observer_mutex);
    // A loss without an observer is not marked as reported, so a later call, once one is set,
    // still delivers it.
    if (!s.link_lost.load() || s.lost_reported || !s.lost_observer) return;
    s.lost_reported = true;
    observer = s.lost_observer;
  }
  // Called on a copy without the lock, so the observer may itself take lost_observer_mutex.
  observer();
}

bool pause_until(State& s, Clock::time_point until) {
  std::unique_lock lock(s.wake_mutex);
  return !s.wake.wait_until(lock, until, [&] { return !live(s); });
}

std::optional<Channels> channels(State& s) {
  std::lock_guard lock(s.channels_mutex);
  // Checked under channels_mutex. lose_link sets its flag before taking that lock, so channels it
  // has taken are not made again.
  if (!live(s)) return std::nullopt;
  if (!s.channels) {
    auto joint = kivo::rt::broadcast::channel<kivo_client::SharedBytes>(kChannelCapacity);
    auto status = kivo::rt::broadcast::channel<kivo_client::SharedBytes>(kChannelCapacity);
    auto pressure = kivo::rt::broadcast::channel<kivo_client::SharedBytes>(kChannelCapacity);
    auto [cancel_tx, cancel_rx] = kivo::rt::mpsc::channel<std::uint16_t>(kChannelCapacity);
    // Nothing acts on a cancel request: each producer stops by itself. The
    // queue is emptied as it fills so that dropping a stream never waits.
    (void)kivo_client::native_hand_shared_runtime()->handle().spawn(
        [](kivo_client::stream::CancelReceiver rx) -> kivo::rt::Task<void> {
          // The receiver is a parameter, which the coroutine frame keeps; a capture would die with
          // the temporary lambda.
          while (co_await rx.recv()) {
          }
        }(std::move(cancel_rx)));
    s.channels.emplace(
        Channels{std::move(joint.first), std::move(status.first), std::move(pressure.first), std::move(cancel_tx)});
  }
  // Returns copies of the senders; a caller holding them keeps the streams open.
  return *s.channels;
}

RealtimeLease lease_locked(const std::shared_ptr<State>& s, const std::shared_ptr<Attachment>& a) {
  ++a->leases;
  ++s->outstanding_leases;
  // The callback takes slot_mutex, so a lease must not be released while that lock is held.
  return RealtimeLease(a->controller, [s, a] { release_lease(s, a); });
}

void close_hand_session(State& s) {
  std::lock_guard hand(s.hand_mutex);
  // hand_closed is set only after a successful close, so a refused close can be tried again.
  if (!s.hand || s.hand_closed) return;
  if (auto closed = s.hand->close(); !closed) {
    KIVO_WARN(kCompositeLogTarget, "[{}] kivo_hand close_hand failed: {}", s.serial_number, closed.error());
    return;
  }
  s.hand_closed = true;
}

std::vector<std::uint8_t> encoded_status(const State& s) {
  TactileGloveStatus status;
  const bool attached = tactile_attached(s);
  status.state = attached ? 1 : 0;
  const std::uint64_t last = s.last_tactile_frame_ms.load();
  const std::uint64_t now = wall_clock_ms();
  // The age is filled in only for an attached glove with a frame on record and a wall clock that
  // has not stepped back. With last at 1000 and now at 1250 it is 250; a huge age is capped at the
  // 32-bit maximum.
  if (attached && last != 0 && now >= last) {
    status.last_frame_age_ms =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(now - last, std::numeric_limits<std::uint32_t>::max()));
  }
  return encode_postcard(status);
}

void run_state_stream(std::shared_ptr<State> s, RealtimeLease lease, kivo_client::stream::StreamSender tx) {
  name_this_thread("kivo_hand_state_stream");
  std::uint32_t seq = 0;
  auto deadline = Clock::now();
  std::optional<Clock::time_point> idle_since;
  while (live(*s)) {
    if (tx.receiver_count() > 0) {
      if (idle_since) {
        idle_since.reset();
        deadline = Clock::now();
      }
      HandJointStates frame;
      frame.header.seq = seq++;
      frame.header.timestamp_us = wall_clock_us();
      const auto positions = lease->actual_position();
      frame.position.assign(positions.begin(), positions.end());
      send(tx, encode_postcard(frame));
      // An absolute 1 ms deadline, without catching up after a late pass.
      deadline += kStatePeriod;
      const auto now = Clock::now();
      if (deadline > now) {
        std::this_thread::sleep_until(deadline);  // the pass after it sees a close
      } else {
        // With a deadline of 11.0 ms, a pass done at 10.3 sleeps 0.7 ms; one done at 12.4 restarts
        // the schedule from 12.4 and sends again at once.
        deadline = now;
      }
    } else {
      const auto now = Clock::now();
      if (!idle_since) idle_since = now;
      // After 500 ms without receivers the thread ends, unless a late receiver keeps it.
      if (now - *idle_since >= kIdleEnd && !stay_for_late_receiver(s->state_stream_running, tx)) break;
      pause_until(*s, now + kStatePeriod);
    }
  }
  const bool idle_end = live(*s);
  lease.release();
  // After an idle end the flag may already belong to a successor, so it is cleared here only when
  // the composite is closed or its link lost. The lease goes first, so a free flag never hides a
  // held lease.
  if (!idle_end) s->state_stream_running.store(false);
}

void run_tactile_drain(std::shared_ptr<State> s, std::shared_ptr<::kivo_hand::TactileFrameQueue> queue,
                       kivo_client::stream::StreamSender tx) {
  name_this_thread("kivo_hand_tactile_drain");
  const auto glove_stream = [&](bool on) {
    std::lock_guard glove(s->glove_mutex);
    if (!s->glove) return;
    if (on) {
      (void)s->glove->tactile_start_stream();
    } else {
      s->glove->tactile_stop_stream();
    }
  };
  std::optional<Clock::time_point> idle_since;
  while (live(*s)) {
    const auto now = Clock::now();
    if (tx.receiver_count() > 0) {
      idle_since.reset();
      while (auto frame = queue->try_pop()) {
        s->last_tactile_frame_ms.store(wall_clock_ms());
        // Continues rather than breaks, so the queue still empties and the last-frame time stays
        // current after the last receiver leaves.
        if (tx.receiver_count() == 0) continue;
        TactileGloveFrame out;
        out.handedness = frame->handedness;
        out.sequence = frame->sequence;
        out.timestamp_ms = frame->timestamp_ms;
        out.pressure.assign(frame->pressures.begin(), frame->pressures.end());
        send(tx, encode_postcard(out));
      }
    } else {
      if (!idle_since) idle_since = now;
      if (now - *idle_since >= kIdleEnd) {
        // The glove stream stops before the flag is given back, so that a
        // successor's start is never undone.
        glove_stream(false);
        // Returns without touching the flag, which has been given back or taken by a successor.
        if (!stay_for_late_receiver(s->tactile_drain_running, tx)) return;
        glove_stream(true);
        idle_since.reset();
      }
    }
    pause_until(*s, Clock::now() + kDrainPoll);
  }
  glove_stream(false);
  s->tactile_drain_running.store(false);
}

// Has no idle end: it runs until close or a lost link and merely skips sending while nobody
// listens.
void run_tactile_status(std::shared_ptr<State> s, kivo_client::stream::StreamSender tx) {
  name_this_thread("kivo_hand_tactile_status");
  while (live(*s)) {
    if (tx.receiver_count() > 0) send(tx, encoded_status(*s));
    pause_until(*s, Clock::now() + kStatusPeriod);
  }
}

}  // namespace kivo_sdk::devices::kivo_hand::composite_detail
