// What a hand composite shares with its producer threads and its realtime
// leases: the hand session, the glove, the channels, the realtime slot and
// the flags. The producers and leases hold this, never the composite, so
// releasing the composite can join them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kivo_client/capability/map.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_hand/device/core/hand_session.hpp"
#include "kivo_hand/device/glove/tactile_glove.hpp"
#include "kivo_sdk/devices/kivo_hand/realtime_lease.hpp"

namespace kivo_sdk::devices::kivo_hand::composite_detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kChannelCapacity = 64;
inline constexpr std::chrono::milliseconds kIdleEnd{500};

struct Channels {
  kivo_client::stream::StreamSender joint_states;
  kivo_client::stream::StreamSender tactile_status;
  kivo_client::stream::StreamSender pressure;
  kivo_client::stream::CancelSender cancel;
};

// One controller attached through the slot and its leases.
struct Attachment {
  std::shared_ptr<::kivo_hand::RealtimeController> controller;
  double rate_hz = 0;
  std::size_t leases = 0;
};

struct State {
  std::string serial_number;
  kivo_client::CapabilityMap capability;

  std::mutex hand_mutex;
  std::unique_ptr<::kivo_hand::HandSession> hand;
  bool hand_closed = false;  // under hand_mutex

  std::mutex glove_mutex;
  std::optional<::kivo_hand::TactileGlove> glove;
  bool glove_paired = false;
  std::shared_ptr<const std::atomic<bool>> tactile_lost;
  std::atomic<std::uint64_t> last_tactile_frame_ms{0};

  std::atomic<bool> closed{false};
  // The hand's link met a transport failure: the producers stop, the streams
  // end and the device reads as not connected until it is disconnected.
  std::atomic<bool> link_lost{false};
  std::mutex lost_observer_mutex;
  std::function<void()> lost_observer;  // under lost_observer_mutex
  bool lost_reported = false;           // under lost_observer_mutex
  // Wakes the producers' pauses when the composite closes or the link is lost.
  std::mutex wake_mutex;
  std::condition_variable wake;

  std::mutex channels_mutex;
  std::optional<Channels> channels;  // made on first use, taken at disconnect
  std::atomic<bool> status_started{false};
  std::atomic<bool> state_stream_running{false};
  std::atomic<bool> tactile_drain_running{false};

  std::mutex slot_mutex;
  std::shared_ptr<Attachment> slot;
  std::size_t outstanding_leases = 0;  // over every attachment
  bool close_when_released = false;    // disconnected with leases out
};

bool tactile_attached(const State& s) noexcept;
// Neither disconnected nor cut off by a transport failure.
bool live(const State& s) noexcept;
// After the link's transport failure: the producers stop and the channels
// are taken, so that every stream ends.
void lose_link(State& s);
// Tells the link-lost observer, once, when the link is lost and one is set.
void report_link_lost(State& s);
// Pauses until `until` or until the composite closes or loses its link;
// false then.
bool pause_until(State& s, Clock::time_point until);
// The channels, made on first use; none after disconnect or a lost link.
std::optional<Channels> channels(State& s);

// A new lease on `a`, counted; with the slot's lock held.
RealtimeLease lease_locked(const std::shared_ptr<State>& s, const std::shared_ptr<Attachment>& a);
// Closes the hand session (USB claim released), logging a refusal.
void close_hand_session(State& s);

// The producer bodies.
void run_state_stream(std::shared_ptr<State> s, RealtimeLease lease, kivo_client::stream::StreamSender tx);
void run_tactile_drain(std::shared_ptr<State> s, std::shared_ptr<::kivo_hand::TactileFrameQueue> queue,
                       kivo_client::stream::StreamSender tx);
void run_tactile_status(std::shared_ptr<State> s, kivo_client::stream::StreamSender tx);

// The status message as a new subscriber and the status producer send it.
std::vector<std::uint8_t> encoded_status(const State& s);
std::uint64_t wall_clock_ms();
std::uint64_t wall_clock_us();

}  // namespace kivo_sdk::devices::kivo_hand::composite_detail
