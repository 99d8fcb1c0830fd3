/*
 * Turns hand-level calls into reads, writes and publishes on a shared KivoDevice. The constructor
 * fixes the mapping from flat joint index to node path, and the per-joint writes go through
 * set_selected, which applies an optional mask and stops at the first error. Vector reads are
 * checked for length before indexing and turn NaN entries into empty optionals. Joint commands
 * take another route: a publisher is opened once, then passed to each send together with its
 * sequence counter. Fingertip failures go through fingertip_error, which puts the finger's name on
 * an offline node.
 */
#include "kivo_sdk/device/kivo_hand_2/hand2_device.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "kivo_core/number_text.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/node_names.hpp"

namespace kivo_sdk::device::kivo_hand_2 {

using devices::kivo_hand_2::state::finger_name;

namespace {

namespace schemas = kivo_core::schemas;

// Setting and clearing the origin write to the same object; only this value tells the two apart.
constexpr std::uint32_t kSetOriginCtrl = 1;
constexpr std::uint32_t kClearOriginCtrl = 2;

// Shifts fix the order as least significant byte first whatever the host's byte order: 1 becomes
// 01 00 00 00.
std::array<std::uint8_t, 4> le_u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// set_selected indexes the mask by joint without further checks, so a shorter one would be read
// past its end.
kivo::Result<kivo::Unit, Hand2Error> check_mask(std::span<const bool> mask) {
  if (mask.size() != kHand2Joints) {
    return kivo::err(Hand2Error::InvalidParameter{
        fmt::format("action mask expects {} joints (flat-20), got {}", kHand2Joints, mask.size())});
  }
  return kivo::Unit{};
}

SdkError wrong_count(std::string_view path, std::size_t got) {
  return SdkError::DeserializeError{fmt::format("GET {}: expected {} entries, got {}", path, kHand2Joints, got)};
}

}  // namespace

// Four joints per finger, with the joint number counted from 1: index 6 gives finger 6 / 4 = 1 and
// joint 6 % 4 + 1 = S3. Each Joint shares ownership of the device.
Hand2Device::Hand2Device(std::shared_ptr<const device::KivoDevice> device) : device_(std::move(device)) {
  for (std::size_t i = 0; i < kHand2Joints; ++i) {
    joints_[i] = Joint{device_, fmt::format("{}/S{}", finger_name(static_cast<std::uint8_t>(i / 4)), i % 4 + 1)};
  }
}

Hand2Device Hand2Device::from_device(std::shared_ptr<const device::KivoDevice> device) {
  return Hand2Device(std::move(device));
}

kivo::Result<kivo::Unit, Hand2Error> Hand2Device::run_action(std::string_view action) const {
  KIVO_TRY(device_->set_raw_logged(action, {}));
  return kivo::Unit{};
}

// Without a mask every joint is written; with one, only those marked true, so an all-false mask
// succeeds and writes nothing. The mask is checked before the first write. Writes go out one by
// one in index order, and a failure returns at once, leaving earlier joints written and later ones
// untouched.
kivo::Result<kivo::Unit, Hand2Error> Hand2Device::set_selected(std::optional<std::span<const bool>> mask,
                                                               std::string_view object,
                                                               std::span<const std::uint8_t> payload) const {
  if (mask) KIVO_TRY(check_mask(*mask));
  for (std::size_t i = 0; i < kHand2Joints; ++i) {
    if (mask && !(*mask)[i]) continue;
    const auto& joint = joints_[i];
    KIVO_TRY(joint.device->set_raw_logged(fmt::format("{}/{}", joint.node, object), payload));
  }
  return kivo::Unit{};
}

// The mask is required here, so its length is checked for each known action. The array from le_u32
// is a temporary that lives until set_selected returns, which keeps the payload span valid during
// the writes.
kivo::Result<kivo::Unit, Hand2Error> Hand2Device::run_masked_action(JointAction action,
                                                                    std::span<const bool> mask) const {
  switch (action) {
    case JointAction::Enable: return set_selected(mask, "motor_enable", {});
    case JointAction::Disable: return set_selected(mask, "motor_disable", {});
    case JointAction::ClearFault: return set_selected(mask, "clear_fault", {});
    case JointAction::SetOrigin: return set_selected(mask, "od/aux/set_origin_ctrl", le_u32(kSetOriginCtrl));
    case JointAction::ClearOrigin: return set_selected(mask, "od/aux/set_origin_ctrl", le_u32(kClearOriginCtrl));
  }
  return kivo::err(Hand2Error::InvalidParameter{"unknown joint action"});
}

kivo::Result<kivo::Unit, Hand2Error> Hand2Device::set_constant(std::uint32_t mode,
                                                               std::optional<std::span<const bool>> mask) const {
  return set_selected(mask, "od/action_set_constant", le_u32(mode));
}

// The table number is widened to 32 bits, so four bytes are sent: table 3 goes out as 03 00 00 00.
kivo::Result<kivo::Unit, Hand2Error> Hand2Device::set_position_table(std::uint8_t table,
                                                                     std::optional<std::span<const bool>> mask) const {
  return set_selected(mask, "od/action_set_position_table", le_u32(table));
}

// Shifts the device's 1 and 2 down to 0 and 1; any other byte is returned inside the error.
kivo::Result<std::uint8_t, Hand2Error> Hand2Device::handedness() const {
  const auto byte = KIVO_TRY(device_->get<schemas::u8>("handedness"));
  if (byte == 1) return std::uint8_t{0};
  if (byte == 2) return std::uint8_t{1};
  return kivo::err(Hand2Error::NoHandedness{byte});
}

// A NaN entry means no value for that joint and becomes an empty optional, so callers need no NaN
// test of their own.
kivo::Result<std::array<std::optional<float>, kHand2Joints>, Hand2Error> Hand2Device::effort_limits() const {
  const auto limits = KIVO_TRY(device_->get<schemas::EffortLimitVec>("effort_limit"));
  if (limits.joints.size() != kHand2Joints) return kivo::err(wrong_count("effort_limit", limits.joints.size()));
  std::array<std::optional<float>, kHand2Joints> out{};
  for (std::size_t i = 0; i < kHand2Joints; ++i) {
    if (!std::isnan(limits.joints[i])) out[i] = limits.joints[i];
  }
  return out;
}

// A joint has a value only if both kp and kd are numbers; one NaN is enough to leave its entry
// empty.
kivo::Result<std::array<std::optional<schemas::MitParam>, kHand2Joints>, Hand2Error> Hand2Device::mit_params() const {
  const auto params = KIVO_TRY(device_->get<schemas::MitParams>("mit_params"));
  if (params.joints.size() != kHand2Joints) return kivo::err(wrong_count("mit_params", params.joints.size()));
  std::array<std::optional<schemas::MitParam>, kHand2Joints> out{};
  for (std::size_t i = 0; i < kHand2Joints; ++i) {
    const auto& p = params.joints[i];
    if (!std::isnan(p.kp) && !std::isnan(p.kd)) out[i] = p;
  }
  return out;
}

// Prefers the tactile_online bit field, where bit f stands for finger f: 00101 in binary means
// fingers 0 and 2. If the device lacks that resource, the answer is taken from the general node
// bits. A failed read of tactile_online is returned and does not lead to the fallback.
kivo::Result<std::array<bool, kHand2Fingers>, Hand2Error> Hand2Device::fingertip_online() const {
  std::array<bool, kHand2Fingers> out{};
  if (device_->resource_info("tactile_online")) {
    const auto bits = KIVO_TRY(device_->get<schemas::u8>("tactile_online"));
    for (std::size_t f = 0; f < kHand2Fingers; ++f) out[f] = (bits >> f) & 1u;
    return out;
  }
  // The fingertip board is the fifth node of its finger: bus nodes 5, 10, ... 25.
  const auto nodes = KIVO_TRY(device_->get<schemas::u32>("node_online"));
  // Node n sits at bit n - 1, so finger 0 uses bit 4 (node 5) and finger 4 uses bit 24 (node 25).
  for (std::size_t f = 0; f < kHand2Fingers; ++f) out[f] = (nodes >> (5 * f + 4)) & 1u;
  return out;
}

kivo::Result<schemas::HandCommunicationDiagnostics, Hand2Error> Hand2Device::comm_diag() const {
  auto diagnostics = KIVO_TRY(device_->get<schemas::HandCommunicationDiagnostics>("comm_diag/hand"));
  return diagnostics;
}

// Looks the resource up first, so a missing path and a path that does not allow publishing give
// distinct errors before a publisher is created.
kivo::Result<JointCommandPublisher, Hand2Error> Hand2Device::open_joint_command_publisher() const {
  constexpr std::string_view path = "joint_command";
  const auto res = device_->resource_info(path);
  if (!res) return kivo::err(SdkError::PathNotFound{std::string(path)});
  if (!res->can_pub) return kivo::err(SdkError::AccessDenied{std::string(path), "PUB"});
  auto publisher = device::typed_publisher<schemas::JointCommandFrame>(*device_->client(), path);
  if (!publisher) return kivo::err(SdkError::from_client_error(std::move(publisher).error()));
  return JointCommandPublisher{std::move(publisher).value()};
}

// The values of all joints are checked before the frame is built, so one NaN or infinity rejects
// the whole command, sends nothing and uses up no sequence number.
kivo::Result<kivo::Unit, Hand2Error> Hand2Device::send_joint_command(
    const JointCommandPublisher& publisher, std::span<const schemas::JointCommand, kHand2Joints> commands) const {
  for (std::size_t i = 0; i < kHand2Joints; ++i) {
    const auto& c = commands[i];
    const std::pair<const char*, float> fields[] = {
        {"position", c.position}, {"velocity", c.velocity}, {"effort", c.effort}};
    for (const auto& [name, value] : fields) {
      if (!std::isfinite(value)) {
        return kivo::err(Hand2Error::InvalidParameter{
            fmt::format("joint_command joints[{}].{} must be finite (no NaN/Infinity), got {}", i, name,
                        kivo_core::plain_number(value))});
      }
    }
  }
  schemas::JointCommandFrame frame{};
  // The atomic increment gives each sender sharing this counter its own number. Relaxed order is
  // enough because no other data is handed over through it. The number is spent even if the
  // publish then fails.
  frame.seq = publisher.next_seq->fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < kHand2Joints; ++i) frame.joints[i] = commands[i];
  if (auto sent = publisher.publisher.publish(frame); !sent) {
    return kivo::err(SdkError::from_client_error(std::move(sent).error()));
  }
  return kivo::Unit{};
}

// Fingers are handled in order and the first failure ends the loop, so earlier fingers have
// already had the command executed and later ones have not.
kivo::Result<kivo::Unit, Hand2Error> Hand2Device::calibrate_fingertips() const {
  for (std::uint8_t f = 0; f < kHand2Fingers; ++f) {
    if (auto r = device_->execute(fmt::format("{}/tactile/tactile_calibrate", finger_name(f))); !r) {
      return kivo::err(fingertip_error(std::move(r).error(), f));
    }
  }
  return kivo::Unit{};
}

// Only NodeOffline is rewritten, because it can be tied to a finger; other errors are wrapped
// unchanged.
Hand2Error fingertip_error(SdkError e, std::uint8_t finger) {
  if (e.is<SdkError::NodeOffline>()) return Hand2Error::TactileNodeOffline{std::string(finger_name(finger))};
  return Hand2Error(std::move(e));
}

}  // namespace kivo_sdk::device::kivo_hand_2
