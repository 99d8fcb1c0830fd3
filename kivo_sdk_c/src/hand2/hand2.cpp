// Second-generation hand family: the hand's operations (Hand2Device) on a
// device handle, its properties, the flash-log export, joint commands, and
// the device-free joint numbering and code tables. Its typed subscriptions
// are rows of typed_subscriptions.def, expanded in pubsub.cpp; its reboot is
// the glove's (reboot.cpp).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "device/handle.hpp"
#include "frame/block_on.hpp"
#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "frame/copy_out.hpp"
#include "frame/handle.hpp"
#include "hand2/flash_export_guard.hpp"
#include "hand2/joint_command_publisher.hpp"
#include "hand2/setters.hpp"
#include "hand2/status.hpp"
#include "kivo_core/faults.hpp"
#include "kivo_sdk/device/kivo_hand_2/hand2_device.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/node_names.hpp"
#include "kivo_sdk/flashlog/device_access.hpp"
#include "kivo_sdk/flashlog/export.hpp"
#include "kivo_sdk_c.h"
#include "properties/device_property.hpp"
#include "records/comm_diagnostics.hpp"
#include "records/convert.hpp"
#include "records/error_info.hpp"

namespace kivo_sdk_c {

namespace {

namespace schemas = kivo_core::schemas;
namespace hand2_ns = kivo_sdk::device::kivo_hand_2;
using hand2_ns::Hand2Device;
using hand2_ns::Hand2Error;
using hand2_ns::JointAction;
using hand2_ns::kHand2Fingers;
using hand2_ns::kHand2Joints;

// The hand object of a device handle, or the refusal "{fn}: NULL device".
// On another kind of device it is built all the same: its operations then
// fail with the device's own SDK errors.
kivo::Result<Hand2Device, std::int32_t> hand_of(const char* fn, KivoDevice* dev) {
  if (auto refused = refuse_null(fn, {{dev == nullptr, "NULL device"}})) return kivo::err(*refused);
  return Hand2Device::from_device(device_of(dev));
}

// The status of an operation's result.
template <class T>
std::int32_t status_of(const kivo::Result<T, Hand2Error>& r) {
  // The success value is dropped here, so functions that need it test the result themselves and
  // call report_hand2_error directly.
  return r ? kOk : hand2::report_hand2_error(r.error());
}

// A joint action: with a mask, the selected joints; without, the hand's
// all-joint action.
std::int32_t joint_action(const char* fn, KivoDevice* dev, JointAction action, const char* all_joints,
                          const std::uint8_t* mask) {
  // The checks run in a fixed order: the handle, then the calling thread, then the mask. A NULL
  // mask sends the action by its name in all_joints, while a mask goes through run_masked_action
  // with the action enum, so each caller must pass a name and an enum value that mean the same
  // action.
  auto hand = hand_of(fn, dev);
  if (!hand) return hand.error();
  if (auto refused = refuse_on_runtime_thread(fn)) return *refused;
  if (mask == nullptr) return status_of(hand->run_action(all_joints));
  // The mask is read as kHand2Joints bytes, one per joint in joint order, so a shorter array would
  // be read past its end. Any nonzero byte selects its joint; a mask of zeros selects none and is
  // still sent as a masked action, unlike NULL.
  std::array<bool, kHand2Joints> selected{};
  for (std::size_t j = 0; j < kHand2Joints; ++j) selected[j] = mask[j] != 0;
  return status_of(hand->run_masked_action(action, selected));
}

// The mask of a per-joint setting: none for NULL (every joint).
std::optional<std::array<bool, kHand2Joints>> selection(const std::uint8_t* mask) {
  // An empty optional and an array of false differ: the first makes the caller use the overload
  // without a mask, the second passes a mask that selects no joint.
  if (mask == nullptr) return std::nullopt;
  std::array<bool, kHand2Joints> selected{};
  for (std::size_t j = 0; j < kHand2Joints; ++j) selected[j] = mask[j] != 0;
  return selected;
}

// Shared body of the five per-finger info functions. The finger number comes from the macro that
// defines them, so it is not range-checked here.
std::int32_t fingertip_info(const char* fn, KivoDevice* dev, std::uint8_t finger, KivoFingertipSensorInfo* out) {
  auto hand = hand_of(fn, dev);
  if (!hand) return hand.error();
  if (auto refused = refuse_null(fn, {{out == nullptr, "NULL out"}})) return *refused;
  if (auto refused = refuse_on_runtime_thread(fn)) return *refused;
  auto info = hand2_ns::read_fingertip_info(*hand, finger);
  if (!info) return hand2::report_hand2_error(info.error());
  // The answer is built in a zeroed local record and copied to out at the end. A failed read
  // therefore leaves the caller's struct as it was, and a field that convert does not set reads as
  // zero.
  KivoFingertipSensorInfo record;
  std::memset(&record, 0, sizeof record);
  records::convert(record, *info);
  *out = record;
  return kOk;
}

// (state, type) of a finger's sensor; written only on success.
std::int32_t tactile_state(const Hand2Device& hand, std::uint8_t finger, std::int32_t& state, std::int32_t& type) {
  // The finger is passed on unchecked: the per-finger functions give a fixed 0 to 4, and
  // kivo_hand_2_tactile_status checks its argument first.
  auto status = hand2_ns::tactile_status(hand, finger);
  if (!status) return hand2::report_hand2_error(status.error());
  state = status->first;
  type = status->second;
  return kOk;
}

std::int32_t fingertip_status(const char* fn, KivoDevice* dev, std::uint8_t finger, std::int32_t* out) {
  auto hand = hand_of(fn, dev);
  if (!hand) return hand.error();
  if (auto refused = refuse_null(fn, {{out == nullptr, "NULL out"}})) return *refused;
  if (auto refused = refuse_on_runtime_thread(fn)) return *refused;
  // The caller's array needs room for two values: the state goes to out[0] and the type to out[1].
  return tactile_state(*hand, finger, out[0], out[1]);
}

// The flash-log export's failure as its status and last error.
std::int32_t report_export_error(const kivo_sdk::flashlog::FlashLogExportError& e) {
  namespace fl = kivo_sdk::flashlog;
  constexpr const char* fn = "kivo_hand_2_export_flash_logs";
  // Puts the function's name before the error's own text, for the cases that need no wording of
  // their own.
  const auto with_text = [&](std::int32_t status) { return fail(status, fmt::format("{}: {}", fn, e.to_string())); };
  // An SDK error inside the export error keeps the status that report_sdk_error gives it, so it is
  // taken out before the export's own kinds are mapped.
  if (const auto* sdk = e.get_if<fl::FlashLogExportError::Sdk>()) return report_sdk_error(sdk->error);
  if (e.is<fl::FlashLogExportError::Io>()) return with_text(kErrInternal);
  if (e.is<fl::FlashLogExportError::SnapshotRetryExhausted>()) {
    return fail(status_code(SdkStatus::ErrTimeout),
                fmt::format("{}: log ring kept being overwritten, retry budget exhausted", fn));
  }
  // Shares its status with the exhausted retry budget above, so a caller can tell the two apart
  // only by the message. kivo_hand_2_export_flash_logs also makes this error itself when the
  // serial's guard is taken.
  if (e.is<fl::FlashLogExportError::ExportBusy>()) {
    return fail(status_code(SdkStatus::ErrTimeout),
                fmt::format("{}: another export is running on this device, retry once it finishes", fn));
  }
  if (e.is<fl::FlashLogExportError::Unsupported>()) {
    return fail(status_code(SdkStatus::ErrUnsupported),
                fmt::format("{}: device does not support flash log export", fn));
  }
  // Offset out of range, generic device error, malformed payload.
  return with_text(status_code(SdkStatus::ErrProtocol));
}

// Takes a finger index, not a joint index; kivo_hand_2_joint_label divides by four before calling
// it. Both callers check the range first.
std::string_view finger_text(std::uint8_t finger) { return kivo_sdk::devices::kivo_hand_2::state::finger_name(finger); }

}  // namespace

}  // namespace kivo_sdk_c

using namespace kivo_sdk_c;
using kivo_sdk::device::kivo_hand_2::JointAction;

extern "C" {

// ---- joint actions ----

int32_t kivo_hand_2_enable(KivoDevice* dev, const uint8_t* mask) noexcept {
  // This and the four functions below differ only in the action they hand to joint_action: the
  // enum value is used with a mask, the string without one. The name is given twice, to call_frame
  // and to the helper that puts it in its messages.
  return call_frame("kivo_hand_2_enable", [&]() -> int32_t {
    return joint_action("kivo_hand_2_enable", dev, JointAction::Enable, "motor_enable", mask);
  });
}

int32_t kivo_hand_2_disable(KivoDevice* dev, const uint8_t* mask) noexcept {
  return call_frame("kivo_hand_2_disable", [&]() -> int32_t {
    return joint_action("kivo_hand_2_disable", dev, JointAction::Disable, "motor_disable", mask);
  });
}

int32_t kivo_hand_2_set_origin(KivoDevice* dev, const uint8_t* mask) noexcept {
  return call_frame("kivo_hand_2_set_origin", [&]() -> int32_t {
    return joint_action("kivo_hand_2_set_origin", dev, JointAction::SetOrigin, "set_origin", mask);
  });
}

int32_t kivo_hand_2_clear_origin(KivoDevice* dev, const uint8_t* mask) noexcept {
  return call_frame("kivo_hand_2_clear_origin", [&]() -> int32_t {
    return joint_action("kivo_hand_2_clear_origin", dev, JointAction::ClearOrigin, "clear_origin", mask);
  });
}

int32_t kivo_hand_2_clear_fault(KivoDevice* dev, const uint8_t* mask) noexcept {
  return call_frame("kivo_hand_2_clear_fault", [&]() -> int32_t {
    return joint_action("kivo_hand_2_clear_fault", dev, JointAction::ClearFault, "clear_fault", mask);
  });
}

int32_t kivo_hand_2_set_constant(KivoDevice* dev, uint32_t mode, const uint8_t* mask) noexcept {
  return call_frame("kivo_hand_2_set_constant", [&]() -> int32_t {
    // The mode is checked before the handle, so a bad mode is reported even when the device is
    // NULL too. Modes 0 to 3 pass.
    if (mode >= 4) return fail(kErrInvalidArg, "kivo_hand_2_set_constant: unknown feed-forward mode");
    auto hand = hand_of("kivo_hand_2_set_constant", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_set_constant")) return *refused;
    const auto selected = selection(mask);
    if (!selected) return status_of(hand->set_constant(mode));
    // The span only points into selected, which lives until the call has returned its result.
    return status_of(hand->set_constant(mode, std::span<const bool>(*selected)));
  });
}

int32_t kivo_hand_2_set_position_table(KivoDevice* dev, uint8_t table, const uint8_t* mask) noexcept {
  return call_frame("kivo_hand_2_set_position_table", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_set_position_table", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_set_position_table")) return *refused;
    const auto selected = selection(mask);
    // The table number is not checked here, unlike the mode in kivo_hand_2_set_constant; it goes
    // to the hand as given.
    if (!selected) return status_of(hand->set_position_table(table));
    return status_of(hand->set_position_table(table, std::span<const bool>(*selected)));
  });
}

int32_t kivo_hand_2_emergency_stop(KivoDevice* dev) noexcept {
  return call_frame("kivo_hand_2_emergency_stop", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_emergency_stop", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_emergency_stop")) return *refused;
    // Takes no mask and goes out as a named action, like the all-joint form of joint_action. The
    // handle and thread checks come first here too, so a call they refuse sends no stop.
    return status_of(hand->run_action("emergency_stop"));
  });
}

int32_t kivo_hand_2_calibrate_fingertip(KivoDevice* dev) noexcept {
  return call_frame("kivo_hand_2_calibrate_fingertip", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_calibrate_fingertip", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_calibrate_fingertip")) return *refused;
    return status_of(hand->calibrate_fingertips());
  });
}

// A second name for kivo_hand_2_calibrate_fingertip. Its error messages carry that function's
// name, not this one.
int32_t kivo_hand_2_tactile_calibrate(KivoDevice* dev) noexcept { return kivo_hand_2_calibrate_fingertip(dev); }

// ---- effort limits and MIT gains ----

int32_t kivo_hand_2_get_all_effort_limit(KivoDevice* dev, float* limits, uint32_t* valid_mask) noexcept {
  // Both outputs are required, because a limit of 0.0 means something only together with its mask
  // bit. Neither is written until the read has succeeded.
  return call_frame("kivo_hand_2_get_all_effort_limit", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_get_all_effort_limit", dev);
    if (!hand) return hand.error();
    if (auto refused =
            refuse_null("kivo_hand_2_get_all_effort_limit", {{limits == nullptr || valid_mask == nullptr, "NULL out"}}))
      return *refused;
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_get_all_effort_limit")) return *refused;
    auto read = hand->effort_limits();
    if (!read) return hand2::report_hand2_error(read.error());
    // The mask is cleared, then a bit set per joint that reported its limit.
    *valid_mask = 0;
    // Joint j owns bit j. If only joints 0 and 2 report, the mask ends as 1 + 4 = 5 and the other
    // limits are 0.0, which the mask alone tells apart from a reported zero. The limits array
    // needs kHand2Joints entries.
    for (std::size_t j = 0; j < kHand2Joints; ++j) {
      const auto& v = (*read)[j];
      limits[j] = v ? *v : 0.0f;
      if (v) *valid_mask |= 1u << j;
    }
    return kOk;
  });
}

int32_t kivo_hand_2_set_all_effort_limit(KivoDevice* dev, float limit) noexcept {
  return call_frame("kivo_hand_2_set_all_effort_limit", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_set_all_effort_limit", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_set_all_effort_limit")) return *refused;
    // One value for all joints. The limit's range is not checked here; the call's result supplies
    // the status.
    return status_of(hand2::set_effort_limit_all(*hand->device(), limit));
  });
}

int32_t kivo_hand_2_set_all_effort_limit_per_joint(KivoDevice* dev, const float* limits) noexcept {
  return call_frame("kivo_hand_2_set_all_effort_limit_per_joint", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_set_all_effort_limit_per_joint", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_null("kivo_hand_2_set_all_effort_limit_per_joint", {{limits == nullptr, "NULL limits"}}))
      return *refused;
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_set_all_effort_limit_per_joint")) return *refused;
    // The span takes its length from kHand2Joints, not from the caller, so the array must really
    // hold that many floats. The NULL check has to come before it is built.
    return status_of(hand2::set_effort_limit_per_joint(*hand->device(), std::span<const float>(limits, kHand2Joints)));
  });
}

int32_t kivo_hand_2_get_all_mit_params(KivoDevice* dev, float* kp, float* kd, uint32_t* valid_mask) noexcept {
  return call_frame("kivo_hand_2_get_all_mit_params", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_get_all_mit_params", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_null("kivo_hand_2_get_all_mit_params",
                                   {{kp == nullptr || kd == nullptr || valid_mask == nullptr, "NULL out"}}))
      return *refused;
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_get_all_mit_params")) return *refused;
    auto read = hand->mit_params();
    if (!read) return hand2::report_hand2_error(read.error());
    // A missing gain reads as NaN, not as the 0.0 used for a missing effort limit. NaN does not
    // compare equal to itself, so callers should test the mask bit or use isnan.
    const float absent = std::numeric_limits<float>::quiet_NaN();
    *valid_mask = 0;
    // The gains of a joint come as one pair, so one mask bit covers both. With only joint 1
    // present, the mask is 2, kp[1] and kd[1] hold its gains and the other entries are NaN.
    for (std::size_t j = 0; j < kHand2Joints; ++j) {
      const auto& p = (*read)[j];
      kp[j] = p ? p->kp : absent;
      kd[j] = p ? p->kd : absent;
      if (p) *valid_mask |= 1u << j;
    }
    return kOk;
  });
}

int32_t kivo_hand_2_set_all_mit_params(KivoDevice* dev, const float* kp, const float* kd) noexcept {
  return call_frame("kivo_hand_2_set_all_mit_params", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_set_all_mit_params", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_null("kivo_hand_2_set_all_mit_params", {{kp == nullptr || kd == nullptr, "NULL kp/kd"}}))
      return *refused;
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_set_all_mit_params")) return *refused;
    // The two separate C arrays are joined into one pair per joint, kp first. Both must hold
    // kHand2Joints floats, and there is no mask: the gains of all joints are passed on together.
    std::array<hand2::MitPair, kHand2Joints> pairs{};
    for (std::size_t j = 0; j < kHand2Joints; ++j) pairs[j] = {kp[j], kd[j]};
    return status_of(hand2::set_mit_params(*hand->device(), pairs));
  });
}

// ---- hand state ----

int32_t kivo_hand_2_get_handedness(KivoDevice* dev, int32_t* out) noexcept {
  return call_frame("kivo_hand_2_get_handedness", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_get_handedness", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_null("kivo_hand_2_get_handedness", {{out == nullptr, "NULL out"}})) return *refused;
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_get_handedness")) return *refused;
    auto side = hand->handedness();
    // On failure the caller's value stays untouched, so it must not be read unless the status is
    // kOk.
    if (!side) return hand2::report_hand2_error(side.error());
    *out = *side;
    return kOk;
  });
}

int32_t kivo_hand_2_online_joints_count(KivoDevice* dev, uint8_t* out) noexcept {
  return call_frame("kivo_hand_2_online_joints_count", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_online_joints_count", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_null("kivo_hand_2_online_joints_count", {{out == nullptr, "NULL out"}})) return *refused;
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_online_joints_count")) return *refused;
    // The count comes from the communication diagnostics, not from a property of its own, so it is
    // as fresh as that one read.
    auto diag = hand->comm_diag();
    if (!diag) return hand2::report_hand2_error(diag.error());
    // The first four nodes of a finger are its joints; the fifth is its
    // fingertip sensor.
    std::uint8_t online = 0;
    for (const auto& finger : diag->fingers) {
      // A finger with joints online, online, offline, online and its fingertip sensor online adds
      // 3. Widening the loop to the fifth node would count sensors as joints.
      for (std::size_t n = 0; n < 4; ++n) online += finger.nodes[n].online != 0 ? 1 : 0;
    }
    *out = online;
    return kOk;
  });
}

int32_t kivo_hand_2_fingertip_online(KivoDevice* dev, uint8_t* out_online) noexcept {
  return call_frame("kivo_hand_2_fingertip_online", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_fingertip_online", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_null("kivo_hand_2_fingertip_online", {{out_online == nullptr, "NULL out_online"}}))
      return *refused;
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_fingertip_online")) return *refused;
    auto online = hand->fingertip_online();
    if (!online) return hand2::report_hand2_error(online.error());
    // Writes kHand2Fingers bytes, one per finger and each exactly 0 or 1, so the caller's array
    // must be at least that long.
    for (std::size_t f = 0; f < kHand2Fingers; ++f) out_online[f] = (*online)[f] ? 1 : 0;
    return kOk;
  });
}

// Defines an info and a status function for one finger. The finger's name is pasted into the
// function name and also turned into the text for messages, so the two cannot drift apart: (thumb,
// 0) gives kivo_hand_2_get_fingertip_thumb_info and kivo_hand_2_get_fingertip_thumb_status, both
// asking for finger 0. The pasted names are part of the C interface, so changing an argument
// renames an exported function.
#define KIVO_HAND2_FINGERTIP_(finger, number)                                                                 \
  int32_t kivo_hand_2_get_fingertip_##finger##_info(KivoDevice* dev, KivoFingertipSensorInfo* out) noexcept { \
    return call_frame("kivo_hand_2_get_fingertip_" #finger "_info", [&]() -> int32_t {                        \
      return fingertip_info("kivo_hand_2_get_fingertip_" #finger "_info", dev, number, out);                  \
    });                                                                                                       \
  }                                                                                                           \
  int32_t kivo_hand_2_get_fingertip_##finger##_status(KivoDevice* dev, int32_t* out) noexcept {               \
    return call_frame("kivo_hand_2_get_fingertip_" #finger "_status", [&]() -> int32_t {                      \
      return fingertip_status("kivo_hand_2_get_fingertip_" #finger "_status", dev, number, out);              \
    });                                                                                                       \
  }
// The numbers follow the finger order used elsewhere here: finger f owns joints 4f to 4f + 3.
KIVO_HAND2_FINGERTIP_(thumb, 0)
KIVO_HAND2_FINGERTIP_(index, 1)
KIVO_HAND2_FINGERTIP_(middle, 2)
KIVO_HAND2_FINGERTIP_(ring, 3)
KIVO_HAND2_FINGERTIP_(pinky, 4)
#undef KIVO_HAND2_FINGERTIP_

int32_t kivo_hand_2_tactile_status(KivoDevice* dev, uint8_t finger, int32_t* out_state, int32_t* out_type) noexcept {
  return call_frame("kivo_hand_2_tactile_status", [&]() -> int32_t {
    auto hand = hand_of("kivo_hand_2_tactile_status", dev);
    if (!hand) return hand.error();
    if (auto refused =
            refuse_null("kivo_hand_2_tactile_status", {{out_state == nullptr || out_type == nullptr, "NULL out"}}))
      return *refused;
    // The finger is the caller's here, so it is checked before it reaches tactile_state. This
    // comes after the handle and NULL checks and before the thread check, which decides the
    // message when several are wrong.
    if (finger > 4) {
      return fail(kErrInvalidArg, fmt::format("kivo_hand_2_tactile_status: invalid finger {} (0..=4)", finger));
    }
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_tactile_status")) return *refused;
    // Passes the caller's variables by reference. tactile_state writes them only after a
    // successful read, so a failure changes neither.
    return tactile_state(*hand, finger, *out_state, *out_type);
  });
}

// ---- device properties ----

int32_t kivo_hand_2_get_hw_version(KivoDevice* dev, KivoHwVersion* out) noexcept {
  // The property functions hand dev and out straight to the shared helpers without building a
  // Hand2Device. The name passed along is what lets a shared helper report under this function.
  return call_frame("kivo_hand_2_get_hw_version",
                    [&]() -> int32_t { return properties::get_hw_version("kivo_hand_2_get_hw_version", dev, out); });
}

int32_t kivo_hand_2_get_ip(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) noexcept {
  return call_frame("kivo_hand_2_get_ip", [&]() -> int32_t {
    // Reads the same "ip_address" property that kivo_hand_2_set_ip writes, so the two keys must
    // stay equal. The buffer, its length and out_needed are passed on as given.
    return properties::get_text("kivo_hand_2_get_ip", dev, "ip_address", buf, buf_len, out_needed);
  });
}

int32_t kivo_hand_2_get_port(KivoDevice* dev, uint16_t* out) noexcept {
  // The property is called "data_port", although the C name says only port.
  return call_frame("kivo_hand_2_get_port",
                    [&]() -> int32_t { return properties::get_u16("kivo_hand_2_get_port", dev, "data_port", out); });
}

int32_t kivo_hand_2_set_ip(KivoDevice* dev, const char* ip) noexcept {
  return call_frame("kivo_hand_2_set_ip",
                    [&]() -> int32_t { return properties::set_text("kivo_hand_2_set_ip", dev, "ip_address", ip); });
}

int32_t kivo_hand_2_set_port(KivoDevice* dev, uint16_t port) noexcept {
  // Unlike its neighbours, this helper is given neither a function name nor a property name.
  return call_frame("kivo_hand_2_set_port", [&]() -> int32_t { return properties::set_data_port(dev, port); });
}

int32_t kivo_hand_2_get_comm_diag(KivoDevice* dev, ZuveZaveCommunicationDiagnostics* out) noexcept {
  return call_frame("kivo_hand_2_get_comm_diag", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_hand_2_get_comm_diag", {{out == nullptr, "NULL out"}})) return *refused;
    properties::PropertyPayload payload;
    // The payload object must outlive the decoding, which reads its bytes in place. A failed get
    // returns its status at once, before out is handed to the decoder.
    if (const int32_t st = payload.get(dev, "comm_diag/hand"); st != kOk) return st;
    return records::decode_comm_diagnostics(payload.data(), payload.size(), *out);
  });
}

// ---- flash log ----

int32_t kivo_hand_2_export_flash_logs(KivoDevice* dev, const char* dir, KivoFlashLogExport* out) noexcept {
  // Runs the whole export while the call waits, then gives the caller a heap copy of the path. The
  // caller releases it with kivo_hand_2_flash_log_export_free, and must do so before using the
  // same struct for another export, since the old path is overwritten and not freed.
  constexpr const char* fn = "kivo_hand_2_export_flash_logs";
  return call_frame(fn, [&]() -> int32_t {
    if (auto refused = refuse_null(fn, {{out == nullptr, "NULL out"}, {dev == nullptr, "NULL device"}})) {
      return *refused;
    }
    // A NULL dir stays an empty optional and leaves the choice of directory to export_flash_logs.
    // An empty string is different: it becomes a path that is present but empty.
    std::optional<std::filesystem::path> directory;
    if (dir != nullptr) {
      auto text = c_str_arg(dir);
      if (!text) return text.error();
      directory = std::filesystem::path(std::string(*text));
    }
    if (auto refused = refuse_on_runtime_thread(fn)) return *refused;
    const kivo_sdk::device::KivoDevice& device = handle_object(dev);
    // The key is the serial number, so two handles to the same device exclude each other while
    // different devices can export side by side. The guard lives to the end of this lambda and is
    // released on each way out, including an exception.
    auto guard = hand2::FlashExportGuard::try_acquire(device.serial_number());
    if (!guard) return report_export_error(kivo_sdk::flashlog::FlashLogExportError::ExportBusy{});
    // The access object is declared after the guard and so is destroyed before it: the serial
    // stays held until access to the device has ended.
    kivo_sdk::flashlog::ClientDeviceAccess access(device.client());
    auto exported = kivo_sdk::flashlog::export_flash_logs(access, directory);
    if (!exported) return report_export_error(exported.error());
    const std::string path = exported->path.string();
    // C callers read up to the first zero byte, so a path with one inside would name another file.
    // By this point the export has already succeeded, and only its path is refused.
    if (path.find('\0') != std::string::npos) {
      return fail(kErrInternal, fmt::format("{}: exported path is not a valid C string", fn));
    }
    // The copy must come from malloc because the release function uses std::free. The extra byte
    // holds the terminator: a path of 10 characters takes 11 bytes.
    char* copy = static_cast<char*>(std::malloc(path.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, path.c_str(), path.size() + 1);
    // The result is filled only after the last step that can fail, so an earlier failure leaves
    // out unchanged and with nothing new to free.
    out->path = copy;
    // A ring far beyond four thousand million lines is not a real device's;
    // the count saturates rather than wraps.
    out->count =
        static_cast<uint32_t>(std::min<std::uint64_t>(exported->entry_count, std::numeric_limits<uint32_t>::max()));
    return kOk;
  });
}

void kivo_hand_2_flash_log_export_free(KivoFlashLogExport* out) noexcept {
  call_frame("kivo_hand_2_flash_log_export_free", [&] {
    if (out == nullptr) return;
    // Frees the path but not the struct, which belongs to the caller. Clearing the pointer makes a
    // second call harmless, since free accepts NULL. The path must be NULL or come from the export
    // function.
    std::free(out->path);
    out->path = nullptr;
    out->count = 0;
  });
}

// ---- joint numbering and codes ----

int32_t kivo_hand_2_describe_error(uint16_t code, KivoErrorInfo* out) noexcept {
  return call_frame("kivo_hand_2_describe_error", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_hand_2_describe_error", {{out == nullptr, "NULL out"}})) return *refused;
    // Cleared before the lookup, so an unknown code leaves a zeroed record and not the details of
    // an earlier one.
    std::memset(out, 0, sizeof *out);
    // The table is asked first, so code 0 gets its own message only when the table has no entry
    // for it. Both misses return kErrNotFound; just the text differs.
    if (const auto* entry = kivo_core::joint_fault_info(code)) {
      fill_error_info(*entry, *out);
      return kOk;
    }
    if (code == 0) return fail(kErrNotFound, "kivo_hand_2_describe_error: no active error (code 0)");
    // The code is printed as four hex digits to cover the full 16 bits: 26 appears as 0x001A.
    return fail(kErrNotFound, fmt::format("kivo_hand_2_describe_error: unknown code 0x{:04X}", code));
  });
}

int32_t kivo_hand_2_decode_joint_status(uint32_t status_word, KivoJointStatusFlags* out) noexcept {
  // Pure bit work that needs no device. For 0x52, binary 0101 0010, the low two bits give mode 2
  // and mode_is_2 becomes 1, while bit4 is 1, bit5 is 0 and bit6 is 1. Bits 2, 3 and those from 7
  // up are ignored.
  return call_frame("kivo_hand_2_decode_joint_status", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_hand_2_decode_joint_status", {{out == nullptr, "NULL out"}})) return *refused;
    const auto bit = [&](unsigned n) { return static_cast<uint8_t>((status_word >> n) & 1u); };
    out->mode = static_cast<uint8_t>(status_word & 3u);
    out->mode_is_2 = out->mode == 2 ? 1 : 0;
    out->bit4 = bit(4);
    out->bit5 = bit(5);
    out->bit6 = bit(6);
    return kOk;
  });
}

int32_t kivo_hand_2_finger_name(uint8_t finger, char* buf, size_t buf_len, size_t* out_needed) noexcept {
  return call_frame("kivo_hand_2_finger_name", [&]() -> int32_t {
    // The index is checked before finger_text is asked, so a bad index is reported ahead of any
    // problem with the buffer.
    if (finger >= kHand2Fingers) {
      return fail(kErrInvalidArg, fmt::format("kivo_hand_2_finger_name: index {} out of range (0..4)", finger));
    }
    return copy_c_string_out("kivo_hand_2_finger_name", finger_text(finger), buf, buf_len, out_needed);
  });
}

int32_t kivo_hand_2_joint_label(uint8_t joint, char* buf, size_t buf_len, size_t* out_needed) noexcept {
  return call_frame("kivo_hand_2_joint_label", [&]() -> int32_t {
    if (joint >= kHand2Joints) {
      return fail(kErrInvalidArg, fmt::format("kivo_hand_2_joint_label: index {} out of range (0..19)", joint));
    }
    // Four joints to a finger, counted from 1 in the label. Joint 6 gives 6 / 4 = 1 and 6 % 4 + 1
    // = 3, so its label is the name of finger 1 followed by "_S3".
    const std::string label = fmt::format("{}_S{}", finger_text(static_cast<std::uint8_t>(joint / 4)), joint % 4 + 1);
    return copy_c_string_out("kivo_hand_2_joint_label", label, buf, buf_len, out_needed);
  });
}

int32_t kivo_hand_2_joint_index_to_nid(uint8_t joint, uint8_t* out_nid) noexcept {
  return call_frame("kivo_hand_2_joint_index_to_nid", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_hand_2_joint_index_to_nid", {{out_nid == nullptr, "NULL out"}}))
      return *refused;
    // Each finger takes five nids, four for its joints and one that is skipped, and nids start at
    // 1. That is why joint / 4 + 1 is added: joint 3 becomes 4, joint 4 becomes 6 and joint 19
    // becomes 19 + 4 + 1 = 24. kivo_hand_2_nid_to_joint_index must stay the exact inverse.
    if (joint >= kHand2Joints) {
      return fail(kErrInvalidArg,
                  fmt::format("kivo_hand_2_joint_index_to_nid: joint_index {} out of range (0..=19)", joint));
    }
    *out_nid = static_cast<uint8_t>(joint + joint / 4 + 1);
    return kOk;
  });
}

int32_t kivo_hand_2_nid_to_joint_index(uint8_t nid, uint8_t* out_joint) noexcept {
  return call_frame("kivo_hand_2_nid_to_joint_index", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_hand_2_nid_to_joint_index", {{out_joint == nullptr, "NULL out"}}))
      return *refused;
    // Refuses 0, anything from 26 up and the fifth nid of each finger: for 5, (5 - 1) % 5 is 4.
    // Zero needs its own test, since (0 - 1) % 5 is -1 in C++ and the formula below would then
    // store 255. For nid 8 that formula gives 4 * (7 / 5) + 7 % 5 = 4 + 2 = 6, the joint that maps
    // to 8.
    if (nid == 0 || nid >= 26 || (nid - 1) % 5 == 4) {
      return fail(kErrInvalidArg,
                  fmt::format("kivo_hand_2_nid_to_joint_index: nid {} is not a joint nid (1-4, 6-9, 11-14, 16-19, "
                              "21-24)",
                              nid));
    }
    *out_joint = static_cast<uint8_t>(4 * ((nid - 1) / 5) + (nid - 1) % 5);
    return kOk;
  });
}

// ---- joint commands ----

int32_t kivo_hand_2_joint_command_publish(KivoDevice* dev, KivoJointCommandPublisher** out_pub) noexcept {
  return call_frame("kivo_hand_2_joint_command_publish", [&]() -> int32_t {
    // The output pointer is checked before the device, so with both NULL the message names
    // out_pub.
    if (auto refused = refuse_null("kivo_hand_2_joint_command_publish", {{out_pub == nullptr, "NULL out_pub"}}))
      return *refused;
    auto hand = hand_of("kivo_hand_2_joint_command_publish", dev);
    if (!hand) return hand.error();
    if (auto refused = refuse_on_runtime_thread("kivo_hand_2_joint_command_publish")) return *refused;
    auto publisher = hand->open_joint_command_publisher();
    // If opening fails, *out_pub is not written, so the caller should set it to NULL beforehand if
    // it means to test the pointer and not the status.
    if (!publisher) return hand2::report_hand2_error(publisher.error());
    *out_pub = box_handle<KivoJointCommandPublisher>(
        std::make_shared<Hand2CommandPublisher>(Hand2CommandPublisher{*hand, std::move(publisher).value()}));
    return kOk;
  });
}

int32_t kivo_joint_command_publisher_send(KivoJointCommandPublisher* pub, const KivoJointCommand* cmds) noexcept {
  return call_frame("kivo_joint_command_publisher_send", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_joint_command_publisher_send",
                                   {{pub == nullptr, "NULL publisher"}, {cmds == nullptr, "NULL cmds"}}))
      return *refused;
    // Each send carries a command for all joints, so cmds must hold kHand2Joints entries in joint
    // order. There is no mask to leave a joint out. The array starts value-initialised, so a field
    // not copied below keeps its default.
    std::array<schemas::JointCommand, kHand2Joints> commands{};
    for (std::size_t j = 0; j < kHand2Joints; ++j) {
      commands[j].position = cmds[j].position;
      commands[j].velocity = cmds[j].velocity;
      commands[j].effort = cmds[j].effort;
    }
    // The NULL check above must come first, because this looks inside the handle. The hand does
    // the sending, with the publisher opened for it by kivo_hand_2_joint_command_publish.
    const Hand2CommandPublisher& p = handle_object(pub);
    return status_of(p.hand.send_joint_command(p.publisher, commands));
  });
}

void kivo_joint_command_publisher_close(KivoJointCommandPublisher* pub) noexcept {
  // Gives up the caller's handle, so pub must not be passed to kivo_joint_command_publisher_send
  // afterwards. There is no status: a failure here is not reported to the caller.
  call_frame("kivo_joint_command_publisher_close", [&] { release_handle(pub); });
}

}  // extern "C"
