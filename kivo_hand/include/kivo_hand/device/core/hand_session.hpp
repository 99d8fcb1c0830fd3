// HandSession: one open first-generation hand. Opening claims the hand on
// USB, starts its link and configures the hand (firmware gates, all joints
// disabled, the position filter or the plain joint mode). Every operation is
// one batch of SDO reads or writes on the link (a write completes once the
// hand reads back the value written), except the joint targets, which go out
// as one PDO frame, through the attached realtime controller when there is
// one.
//
// Callers serialise the operations of a session; its only lock is the
// realtime slot's, held briefly. After close every operation fails with
// SessionClosed; a failed transport does not close the session, later
// operations fail with UsbIo.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hand/device/core/hand_link.hpp"
#include "kivo_hand/device/core/object_dictionary.hpp"
#include "kivo_hand/device/core/realtime_controller.hpp"
#include "kivo_hand/device/wire/pdo_codec.hpp"
#include "kivo_hand/error/hand_error.hpp"
#include "kivo_hand/sdo/sdo_types.hpp"
#include "kivo_hand/transport/hand_transport.hpp"
#include "kivo_hand/transport/usb/usb_backend.hpp"

namespace kivo_hand {

class HandSession {
 public:
  static constexpr std::chrono::milliseconds kOperationTimeout{1000};
  static constexpr std::chrono::milliseconds kConfigurationTimeout{2000};

  using Words = std::array<std::uint32_t, kJointCount>;
  struct Diagnostics {
    Words first;   // f32 bits
    Words second;  // f32 bits
    Words word;
  };
  struct SoftLimits {
    JointValues upper;  // radians, host direction
    JointValues lower;
  };

  // Opens the hand with this serial number (any one hand when empty) through
  // the system's USB library.
  static kivo::Result<std::unique_ptr<HandSession>, HandError> open(std::string_view serial);
  static kivo::Result<std::unique_ptr<HandSession>, HandError> open(std::shared_ptr<UsbBackend> usb,
                                                                    std::string_view serial);
  // Starts the link on a claimed transport and configures the hand; on
  // failure the link is shut down and the transport released.
  static kivo::Result<std::unique_ptr<HandSession>, HandError> open_on(std::shared_ptr<HandTransport> transport);

  HandSession(const HandSession&) = delete;
  HandSession& operator=(const HandSession&) = delete;
  ~HandSession() = default;

  // Shuts the link down (threads joined, interface released); refused with
  // ControllerAlive while the attached controller is held elsewhere. Closing
  // a closed session does nothing.
  kivo::Result<kivo::Unit, HandError> close();

  // Hears of the link's transport failure (HandLink::on_transport_failure);
  // nothing after close.
  void on_link_failure(std::function<void()> observer);

  // All 20 joints on one firmware of at least 6.4.0J.
  bool position_filter() const noexcept { return position_filter_; }
  // Full-system firmware of at least 1.2.0.
  bool effort_feedback() const noexcept { return effort_feedback_; }

  kivo::Result<std::uint8_t, HandError> handedness();
  // The packed FirmwareVersion of the main firmware.
  kivo::Result<std::uint32_t, HandError> firmware_version();
  // Up to the first zero byte; empty when it is empty or all '0'.
  kivo::Result<std::string, HandError> product_sn();
  kivo::Result<float, HandError> temperature();
  kivo::Result<float, HandError> input_voltage();

  kivo::Result<kivo::Unit, HandError> enable_all();
  kivo::Result<kivo::Unit, HandError> disable_all();
  kivo::Result<kivo::Unit, HandError> clear_all_faults();

  kivo::Result<JointValues, HandError> read_joint_positions();
  kivo::Result<Diagnostics, HandError> get_all_diagnostics();
  kivo::Result<SoftLimits, HandError> get_soft_limits();
  kivo::Result<JointValues, HandError> get_all_effort_limit();
  // limit × 1000, cut toward zero, clamped to 0 … 65535 (NaN 0), to all joints.
  kivo::Result<kivo::Unit, HandError> set_all_effort_limit(double limit);

  // Through the attached controller when there is one, else one PDO frame
  // on the link. A non-finite target is refused and nothing is sent.
  kivo::Result<kivo::Unit, HandError> send_joint_targets(const JointValues& targets);

  // Writes the rate (f32 bits) to every joint and attaches a controller;
  // refused when one is attached or without the position filter.
  kivo::Result<std::shared_ptr<RealtimeController>, HandError> attach_realtime(double rate_hz);
  // Drops the slot's controller; nothing is written to the hand.
  void detach_realtime();

 private:
  HandSession(std::shared_ptr<HandLink> link, bool position_filter, bool effort_feedback)
      : link_(std::move(link)), position_filter_(position_filter), effort_feedback_(effort_feedback) {}

  // The link, or SessionClosed.
  kivo::Result<HandLink*, HandError> open_link();
  kivo::Result<SdoResults, HandError> read_batch(std::span<const SdoKey> keys);
  kivo::Result<kivo::Unit, HandError> write_joints(objects::JointObject object, SdoValue value,
                                                   std::chrono::milliseconds timeout);

  std::shared_ptr<HandLink> link_;
  bool position_filter_;
  bool effort_feedback_;
  std::mutex realtime_mutex_;
  std::shared_ptr<RealtimeTarget> realtime_;
};

}  // namespace kivo_hand
