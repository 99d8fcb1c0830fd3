// ZuveZaveComposite: a first-generation hand opened in this process (its USB
// session and, when one was paired, its tactile glove) presented as a device.
// It serves GET, SET, SUB and PUB on the hand's fixed resource table, feeds
// the three streams (joint/states, tactile/status, tactile/pressure_frame)
// from producer threads over broadcast channels of 64 messages, owns the
// hand's realtime controller slot and offers the hand operations of the C
// interface. Log targets kivo_sdk::devices::kivo_hand::composite and
// ::handler; every line starts with "[<serial number>]".
//
// Producers start on the first subscription of their path and serve every
// later one: "kivo_hand_state" (joint states, 1 kHz from the realtime
// controller's feedback) and the pressure drain end 500 ms after their last
// receiver left; the status producer (one message every 50 ms) lives until
// disconnect. After disconnect every back-end operation fails with
// Disconnected and every hand operation with SessionClosed; the hand session
// closes once no realtime lease is held any more. When the hand's link meets
// a transport failure (unplugged) the producers stop, every stream ends and
// the device reads as not connected; disconnect still closes it. Releasing
// the composite disconnects it and joins its producers.
//
// Locks: the realtime slot before the hand session; the hand session and the
// glove are never held together.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kivo_client/capability/map.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_hand/device/core/hand_session.hpp"
#include "kivo_hand/device/glove/tactile_glove.hpp"
#include "kivo_hand/error/hand_error.hpp"
#include "kivo_sdk/devices/kivo_hand/realtime_lease.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::devices::kivo_hand {

inline constexpr std::string_view kCompositeLogTarget = log_target::kHandCompositeTarget;
inline constexpr std::string_view kHandlerLogTarget = log_target::kHandHandlerTarget;

// Stream ids of subscribe().
inline constexpr std::uint16_t kJointStatesStream = 1;
inline constexpr std::uint16_t kTactileStatusStream = 2;
inline constexpr std::uint16_t kPressureFrameStream = 3;

// The rate of the controller a joint/states subscription attaches.
inline constexpr double kImplicitControllerHz = 1000.0;

struct JointDiagnostics {
  std::array<float, ::kivo_hand::kJointCount> first{};
  std::array<float, ::kivo_hand::kJointCount> second{};
  std::array<std::uint32_t, ::kivo_hand::kJointCount> word{};
};

namespace composite_detail {
struct State;
}

class ZuveZaveComposite : public std::enable_shared_from_this<ZuveZaveComposite> {
  struct Private {};

 public:
  using Bytes = std::vector<std::uint8_t>;
  using Subscription = std::pair<kivo_client::stream::StreamReceiver, std::uint16_t>;
  template <class T>
  using ClientResult = kivo::Result<T, kivo_client::ClientError>;
  template <class T>
  using HandResult = kivo::Result<T, ::kivo_hand::HandError>;

  // A composite over an open hand session and the glove paired with it.
  static std::shared_ptr<ZuveZaveComposite> create(std::string serial_number,
                                                   std::unique_ptr<::kivo_hand::HandSession> hand,
                                                   std::optional<::kivo_hand::TactileGlove> glove);
  ZuveZaveComposite(Private, std::shared_ptr<composite_detail::State> state);
  ~ZuveZaveComposite();
  ZuveZaveComposite(const ZuveZaveComposite&) = delete;
  ZuveZaveComposite& operator=(const ZuveZaveComposite&) = delete;

  // ---- the device back-end ----
  ClientResult<Bytes> get(std::string_view path);
  // Always Unsupported "SET not supported for {path}" while connected.
  ClientResult<kivo::Unit> set(std::string_view path, std::span<const std::uint8_t> value);
  ClientResult<Subscription> subscribe(std::string_view path);
  // Only joint_command: a postcard HandJointCommand of 20 positions.
  ClientResult<kivo::Unit> publish(std::string_view path, std::span<const std::uint8_t> data);
  // Closes the device: joints detached from the controller and disabled, the
  // glove closed, the session closed now or when the last lease goes. A
  // second call does nothing.
  ClientResult<kivo::Unit> disconnect();
  // False after disconnect and after the link's transport failure.
  bool is_connected() const noexcept;
  // Runs `observer` once, when the hand's link has met a transport failure
  // (at once when it already has), on the thread that met it; it must not
  // wait for the composite. The device's owner removes the device with it.
  void on_link_lost(std::function<void()> observer);
  const kivo_client::CapabilityMap& capability() const noexcept;
  // A sender of the stream-cancel queue; its requests are read and dropped.
  kivo_client::stream::CancelSender cancel_sender() const;
  // Another reference to this composite (the path is not examined).
  ClientResult<std::shared_ptr<ZuveZaveComposite>> clone_for_publish(std::string_view path);

  // ---- hand operations (SessionClosed after disconnect) ----
  HandResult<kivo::Unit> enable_all();
  HandResult<kivo::Unit> disable_all();
  HandResult<kivo::Unit> clear_all_faults();
  HandResult<::kivo_hand::HandSession::SoftLimits> get_soft_limits();
  HandResult<JointDiagnostics> get_all_diagnostics();
  HandResult<::kivo_hand::JointValues> get_all_effort_limit();
  HandResult<kivo::Unit> set_all_effort_limit(double limit);
  // One SDO read of the positions: seq 0, the wall-clock time, no frame id,
  // 20 positions, empty velocity and effort.
  HandResult<kivo_core::schemas::HandJointStates> read_joint_state();
  // A lease on the slot's controller, attaching one at rate_hz when the slot
  // is empty. With check_rate a running controller of another rate is
  // refused; without it the running one is shared at its own rate.
  HandResult<RealtimeLease> attach_realtime_controller(bool check_rate, double rate_hz);
  // Empties the slot and detaches the controller from the hand, also while a
  // joint/states stream still reads through it.
  HandResult<kivo::Unit> close_realtime_controller();

  // ---- observation ----
  const std::string& serial_number() const noexcept;
  bool state_stream_running() const noexcept;
  bool tactile_drain_running() const noexcept;
  bool tactile_attached() const noexcept;
  // True once the hand session was closed (its USB claim released).
  bool hand_session_closed() const;
  // The rate of the slot's controller, none when the slot is empty.
  std::optional<double> realtime_rate() const;

 private:
  ClientResult<Subscription> subscribe_joint_states();
  ClientResult<Subscription> subscribe_pressure_frames(std::string_view path, std::string_view item);
  ClientResult<Subscription> subscribe_tactile_status();
  // Joins a finished producer before starting its successor.
  void join_finished(std::thread& thread);

  std::shared_ptr<composite_detail::State> state_;
  std::mutex threads_mutex_;
  std::thread state_thread_;
  std::thread drain_thread_;
  std::thread status_thread_;
};

}  // namespace kivo_sdk::devices::kivo_hand
