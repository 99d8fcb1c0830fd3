// The hand's object dictionary as the driver uses it: the hand objects at
// fixed indices, the objects every joint has in its block, the values the
// driver writes, and the firmware versions that gate features.
//
// Joint n = 4 × finger + joint (fingers thumb, index, middle, ring, pinky;
// joints 0 to 3) owns the block starting at 0x2000 + 0x800 × finger +
// 0x100 × joint: object o of the joint is that index plus o, with the
// object's own sub-index.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kivo_hand/device/wire/pdo_codec.hpp"
#include "kivo_hand/error/firmware_version.hpp"
#include "kivo_hand/sdo/sdo_types.hpp"

namespace kivo_hand {

namespace objects {

// Hand objects.
inline constexpr SdoKey kHandedness{0x5090, 0};          // U8
inline constexpr SdoKey kMainFirmware{0x5201, 1};        // U32 version
inline constexpr SdoKey kFullSystemFirmware{0x5201, 3};  // U32 version
inline constexpr std::uint16_t kProductSerial = 0x5202;  // sub-indices 1 to 6, U32, four characters each
inline constexpr std::uint8_t kProductSerialParts = 6;
inline constexpr SdoKey kTemperature{0x520A, 9};    // f32 bits
inline constexpr SdoKey kInputVoltage{0x520A, 10};  // f32 bits
// Configuration written at open; what they set is the hand's.
inline constexpr SdoKey kNewMainSwitch{0x52A0, 3};     // U8 1 from main 3.2.0B
inline constexpr SdoKey kFullSystemSwitch{0x52A0, 4};  // U8 1 from full-system 1.1.0
inline constexpr SdoKey kFilterSwitch{0x52A0, 5};      // U8 1 with the position filter
inline constexpr SdoKey kFilterSetting1{0x52A4, 1};    // U16 1 with the position filter
inline constexpr SdoKey kFilterSetting2{0x52A4, 2};    // U16 2 from full-system 1.1.0, else 1
inline constexpr SdoKey kFilterSetting5{0x52A4, 5};    // U32 1000 from main 3.2.0B, else 2000

// An object of every joint's block.
struct JointObject {
  std::uint8_t object = 0;
  std::uint8_t sub = 0;
};

inline constexpr JointObject kJointFirmware{0x01, 1};         // U32 version
inline constexpr JointObject kJointMode{0x02, 1};             // U16 9 with the position filter, else 6
inline constexpr JointObject kJointRealtimeRate{0x05, 0x13};  // f32 bits, Hz
inline constexpr JointObject kJointEffortLimit{0x07, 2};      // U16 thousandths
inline constexpr JointObject kJointDiagnostic1{0x0B, 8};      // f32 bits
inline constexpr JointObject kJointDiagnostic2{0x0B, 9};      // f32 bits
inline constexpr JointObject kJointFaultClear{0x0D, 4};       // U16 1 clears
inline constexpr JointObject kJointUpperLimit{0x0E, 27};      // i32 counts, device direction
inline constexpr JointObject kJointLowerLimit{0x0E, 28};      // i32 counts, device direction
inline constexpr JointObject kJointDiagnosticWord{0x3F, 0};   // U32
inline constexpr JointObject kJointControl{0x40, 0};          // U16 control word
inline constexpr JointObject kJointActualPosition{0x64, 0};   // i32 counts

// Values written.
inline constexpr std::uint16_t kControlEnable = 1;
inline constexpr std::uint16_t kControlDisable = 5;
inline constexpr std::uint16_t kFaultClear = 1;
inline constexpr std::uint16_t kJointModeFiltered = 9;
inline constexpr std::uint16_t kJointModePlain = 6;
inline constexpr std::uint16_t kOpenEffortLimit = 16960;

}  // namespace objects

namespace firmware_gate {

inline constexpr FirmwareVersion kMinMain{3, 0, 0, 0};
// Main firmware from which the full-system version is read.
inline constexpr FirmwareVersion kFullSystemReadable{3, 1, 0, 'D'};
inline constexpr FirmwareVersion kNewMain{3, 2, 0, 'B'};
// All joints on one firmware at least this: the position filter.
inline constexpr FirmwareVersion kPositionFilter{6, 4, 0, 'J'};
inline constexpr FirmwareVersion kFullSystem1_1{1, 1, 0, 0};
inline constexpr FirmwareVersion kEffortFeedback{1, 2, 0, 0};

}  // namespace firmware_gate

// The address of `object` of joint n.
constexpr SdoKey joint_key(std::size_t n, objects::JointObject object) noexcept {
  const std::size_t finger = n / kJointsPerFinger;
  const std::size_t joint = n % kJointsPerFinger;
  return {static_cast<std::uint16_t>(0x2000 + 0x800 * finger + 0x100 * joint + object.object), object.sub};
}

// The addresses of one joint object for the 20 joints, in joint order.
std::array<SdoKey, kJointCount> joint_keys(objects::JointObject object) noexcept;

struct JointId {
  std::uint8_t finger = 0;
  std::uint8_t joint = 0;
  auto operator<=>(const JointId&) const = default;
};

// The joint whose block holds `index`: 0x2000 to 0x47FF with bits 8 to 10
// below 4; none for every other index.
std::optional<JointId> joint_of_key(std::uint16_t index) noexcept;

}  // namespace kivo_hand
