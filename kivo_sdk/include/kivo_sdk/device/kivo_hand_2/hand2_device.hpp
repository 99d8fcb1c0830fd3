// Hand2Device: the operations of a second-generation hand over its device
// handle. Its 20 joints and five fingertip boards are nodes below the device
// ("thumb/S1" ... "pinky/S4", "thumb" ... "pinky"); every operation is a GET,
// a SET of raw bytes, an EXECUTE or a publish on one of their paths. Joint
// masks hold 20 booleans in joint order (joint i is finger i / 4, joint
// number i % 4 + 1). Errors are Hand2Error values; an SdkError of the device
// handle becomes Hand2Error::Sdk unless an operation says otherwise.
//
// A Hand2Device holds no state of its own; any thread may use it. The
// sequence counter of a joint-command publisher is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/device/client_requests.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/devices/kivo_hand_2/hand2_error.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::device::kivo_hand_2 {

using devices::kivo_hand_2::Hand2Error;

inline constexpr std::string_view kDeviceTarget = log_target::kHand2DeviceTarget;
inline constexpr std::size_t kHand2Joints = 20;
inline constexpr std::size_t kHand2Fingers = 5;

// The actions a joint mask selects joints for.
enum class JointAction : std::uint8_t { Enable, Disable, SetOrigin, ClearOrigin, ClearFault };

// A joint-command publisher with the sequence number of its next frame.
struct JointCommandPublisher {
  device::TypedPublisher<kivo_core::schemas::JointCommandFrame> publisher;
  std::shared_ptr<std::atomic<std::uint32_t>> next_seq = std::make_shared<std::atomic<std::uint32_t>>(0);
};

class Hand2Device {
 public:
  struct Joint {
    std::shared_ptr<const device::KivoDevice> device;
    std::string node;  // "{finger}/S{n}"
  };

  static Hand2Device from_device(std::shared_ptr<const device::KivoDevice> device);

  const std::shared_ptr<const device::KivoDevice>& device() const noexcept { return device_; }
  const std::array<Joint, kHand2Joints>& joints() const noexcept { return joints_; }

  // SET of the device path `action` ("motor_enable", "emergency_stop", ...)
  // with no payload, logged.
  kivo::Result<kivo::Unit, Hand2Error> run_action(std::string_view action) const;
  // The action on every selected joint in order; a mask of another length
  // sends nothing; the first failure ends it (earlier joints keep the change).
  kivo::Result<kivo::Unit, Hand2Error> run_masked_action(JointAction action, std::span<const bool> mask) const;
  // Feed-forward mode and position table of every joint, or of the selected ones.
  kivo::Result<kivo::Unit, Hand2Error> set_constant(std::uint32_t mode,
                                                    std::optional<std::span<const bool>> mask = std::nullopt) const;
  kivo::Result<kivo::Unit, Hand2Error> set_position_table(
      std::uint8_t table, std::optional<std::span<const bool>> mask = std::nullopt) const;

  // 0 left, 1 right (the hand reports 1 left, 2 right).
  kivo::Result<std::uint8_t, Hand2Error> handedness() const;
  // Per joint; absent where the hand reports NaN.
  kivo::Result<std::array<std::optional<float>, kHand2Joints>, Hand2Error> effort_limits() const;
  // Per joint; absent (an offline joint) where kp or kd is NaN.
  kivo::Result<std::array<std::optional<kivo_core::schemas::MitParam>, kHand2Joints>, Hand2Error> mit_params() const;
  // Thumb first.
  kivo::Result<std::array<bool, kHand2Fingers>, Hand2Error> fingertip_online() const;
  kivo::Result<kivo_core::schemas::HandCommunicationDiagnostics, Hand2Error> comm_diag() const;

  kivo::Result<JointCommandPublisher, Hand2Error> open_joint_command_publisher() const;
  // Every value finite (else nothing is sent and the sequence stays), then
  // one frame with the next sequence number.
  kivo::Result<kivo::Unit, Hand2Error> send_joint_command(
      const JointCommandPublisher& publisher,
      std::span<const kivo_core::schemas::JointCommand, kHand2Joints> commands) const;

  // Runs each fingertip board's calibration, thumb to pinky; the first
  // failure ends it.
  kivo::Result<kivo::Unit, Hand2Error> calibrate_fingertips() const;

 private:
  explicit Hand2Device(std::shared_ptr<const device::KivoDevice> device);
  kivo::Result<kivo::Unit, Hand2Error> set_selected(std::optional<std::span<const bool>> mask, std::string_view object,
                                                    std::span<const std::uint8_t> payload) const;

  std::shared_ptr<const device::KivoDevice> device_;
  std::array<Joint, kHand2Joints> joints_;
};

// An SdkError of a fingertip operation of finger `finger`: NodeOffline names
// the finger (TactileNodeOffline), anything else stays an SDK error.
Hand2Error fingertip_error(SdkError e, std::uint8_t finger);

// The fingertip board's tactile (state, type), each 0 or 1: runs its status
// query, then reads its state until it is no longer pending (255), at most
// 50 reads 20 ms apart.
kivo::Result<std::pair<std::uint8_t, std::uint8_t>, Hand2Error> tactile_status(const Hand2Device& hand,
                                                                               std::uint8_t finger);

// The fingertip sensor's information block of finger 0-4, read in chunks.
kivo::Result<kivo_core::schemas::FingertipSensorInfo, Hand2Error> read_fingertip_info(const Hand2Device& hand,
                                                                                      std::uint8_t finger);

}  // namespace kivo_sdk::device::kivo_hand_2
