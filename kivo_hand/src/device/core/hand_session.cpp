/*
 * Opens a hand, configures it and offers blocking calls for its settings, readings and joint
 * targets. Opening runs from the USB transport through HandLink::start to configure(), and a
 * session exists only if all three succeed. Later calls fetch the link through open_link(), which
 * fails once close() has taken it away. An attached realtime controller shares the link, takes
 * over the sending of targets and blocks close() while a caller still holds it. realtime_mutex_
 * guards only the pointer to that controller.
 */
#include "kivo_hand/device/core/hand_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "kivo_core/text/utf8.hpp"
#include "kivo_hand/error/conversions.hpp"
#include "kivo_hand/transport/usb/usb_hand_transport.hpp"

namespace kivo_hand {

namespace {

using namespace objects;

// What configure() found the firmware able to do. The session keeps both flags: the first gates
// attach_realtime(), the second is handed to the realtime controller.
struct Configuration {
  bool position_filter = false;
  bool effort_feedback = false;
};

// Unanswered configuration objects, reported by joint.
HandError not_responding_error(const std::vector<SdoKey>& unanswered) {
  std::vector<JointId> joints;
  for (const SdoKey& key : unanswered) {
    // Keys outside the joint range, such as a main firmware object, name no joint and are skipped.
    // If nothing else is left, the error is the plain time-out below.
    if (const auto joint = joint_of_key(key.index)) joints.push_back(*joint);
  }
  std::sort(joints.begin(), joints.end());
  // One joint can miss several objects, and unique() only drops neighbours, hence the sort first.
  // Two unanswered keys of one joint give one entry in the text.
  joints.erase(std::unique(joints.begin(), joints.end()), joints.end());
  if (joints.empty()) return HandError::InitFailed{"configuration timed out"};
  if (joints.size() == kJointCount) return HandError::InitFailed{"no response from device"};
  std::string text = "joint(s) not responding:";
  for (const JointId& j : joints) text += fmt::format(" finger({}).joint({})", j.finger, j.joint);
  return HandError::InitFailed{std::move(text)};
}

// Only a missing reply carries keys that can be traced to joints; other link errors take the
// common conversion.
HandError configuration_error(const HandLinkError& e) {
  if (const auto* none = e.get_if<HandLinkError::NoReply>()) return not_responding_error(none->keys);
  return config_link_error(e);
}

FirmwareVersion version_of(const SdoValue& value) {
  return FirmwareVersion::from_u32(static_cast<std::uint32_t>(value.value()));
}

std::uint32_t u32_of(const SdoValue& value) { return static_cast<std::uint32_t>(value.value()); }
// The 32 bits are reinterpreted, not converted: 0x3F800000 becomes 1.0.
float f32_of(const SdoValue& value) { return std::bit_cast<float>(u32_of(value)); }
// Positions are signed, so 0xFFFFFFFF reads as -1 count.
std::int32_t counts_of(const SdoValue& value) { return static_cast<std::int32_t>(u32_of(value)); }

// Builds one write per joint, all with the same value, to be sent as one batch.
std::vector<SdoWrite> joint_writes(JointObject object, SdoValue value) {
  std::vector<SdoWrite> writes;
  for (const SdoKey& key : joint_keys(object)) writes.push_back({key, value});
  return writes;
}

// Reads the firmware versions, derives the features from them, disables the joints and then writes
// the matching settings. The first error ends it, and settings already written are not rolled
// back. It never writes kControlEnable, so joints stay disabled until enable_all().
kivo::Result<Configuration, HandError> configure(HandLink& link) {
  constexpr auto kTimeout = HandSession::kConfigurationTimeout;
  std::vector<SdoKey> versions{kMainFirmware};
  const auto joint_versions = joint_keys(kJointFirmware);
  versions.insert(versions.end(), joint_versions.begin(), joint_versions.end());
  auto read = link.sdo_read(versions, kTimeout);
  if (!read) return kivo::err(configuration_error(read.error()));

  const FirmwareVersion main = version_of(read->at(kMainFirmware));
  if (main < firmware_gate::kMinMain) {
    // The version in the error is fixed text and must be changed together with kMinMain.
    return kivo::err(HandError(HandError::FirmwareTooOld{main.to_string(), "3.0.0"}));
  }
  const FirmwareVersion joint0 = version_of(read->at(joint_versions[0]));
  // The position filter needs the same version on every joint, not just a high enough one. A hand
  // with mixed joint versions falls back to the plain mode even if each of them passes the gate.
  const bool same_joints = std::all_of(joint_versions.begin(), joint_versions.end(),
                                       [&](const SdoKey& key) { return version_of(read->at(key)) == joint0; });

  Configuration config;
  config.position_filter = same_joints && joint0 >= firmware_gate::kPositionFilter;
  const bool new_main = main >= firmware_gate::kNewMain;
  bool full_1_1 = false;
  // The full-system version is read only when the main firmware is new enough to have it. On an
  // older one both full_1_1 and effort_feedback stay false, and that is not an error.
  if (main >= firmware_gate::kFullSystemReadable) {
    auto full = link.sdo_read(std::vector{kFullSystemFirmware}, HandSession::kOperationTimeout);
    if (!full) return kivo::err(config_link_error(full.error()));
    const FirmwareVersion version = version_of(full->at(kFullSystemFirmware));
    full_1_1 = version >= firmware_gate::kFullSystem1_1;
    config.effort_feedback = version >= firmware_gate::kEffortFeedback;
  }

  // The disable goes out as a batch of its own and must succeed before a mode is written, so the
  // settings below are not applied if a joint fails to confirm it.
  if (auto disabled = link.sdo_write(joint_writes(kJointControl, SdoValue::U16(kControlDisable)), kTimeout);
      !disabled) {
    return kivo::err(configuration_error(disabled.error()));
  }

  std::vector<SdoWrite> writes =
      joint_writes(kJointMode, SdoValue::U16(config.position_filter ? kJointModeFiltered : kJointModePlain));
  // The two branches exclude each other: filtered joints get the filter settings, plain joints get
  // an effort limit instead. With the filter on, kJointEffortLimit is left as the device has it.
  if (config.position_filter) {
    writes.push_back({kFilterSetting1, SdoValue::U16(1)});
    writes.push_back({kFilterSetting2, SdoValue::U16(full_1_1 ? 2 : 1)});
    writes.push_back({kFilterSetting5, SdoValue::U32(new_main ? 1000 : 2000)});
    writes.push_back({kFilterSwitch, SdoValue::U8(1)});
  } else {
    const auto limits = joint_writes(kJointEffortLimit, SdoValue::U16(kOpenEffortLimit));
    writes.insert(writes.end(), limits.begin(), limits.end());
  }
  if (new_main) writes.push_back({kNewMainSwitch, SdoValue::U8(1)});
  if (full_1_1) writes.push_back({kFullSystemSwitch, SdoValue::U8(1)});
  if (auto written = link.sdo_write(writes, kTimeout); !written) {
    return kivo::err(configuration_error(written.error()));
  }
  return config;
}

}  // namespace

kivo::Result<std::unique_ptr<HandSession>, HandError> HandSession::open(std::string_view serial) {
  return open(libusb_backend(), serial);
}

kivo::Result<std::unique_ptr<HandSession>, HandError> HandSession::open(std::shared_ptr<UsbBackend> usb,
                                                                        std::string_view serial) {
  std::optional<std::string_view> wanted;
  // The transport search takes a given serial literally, and an empty one would match no device.
  // An empty argument therefore becomes no filter at all.
  if (!serial.empty()) wanted = serial;
  auto transport = UsbHandTransport::open(std::move(usb), HandError::kVendorId, HandError::kProductId, wanted);
  if (!transport) return kivo::err(hand_open_error(transport.error(), serial));
  return open_on(std::move(*transport));
}

// Takes a transport that is already open, so the steps after the USB search work over any
// HandTransport.
kivo::Result<std::unique_ptr<HandSession>, HandError> HandSession::open_on(std::shared_ptr<HandTransport> transport) {
  auto started = HandLink::start(std::move(transport));
  if (!started) return kivo::err(std::move(started).error());
  std::shared_ptr<HandLink> link = std::move(*started);
  auto config = configure(*link);
  if (!config) {
    // Joins the link's threads before the error is returned, so a failed configuration leaves no
    // worker running.
    link->shutdown();
    return kivo::err(std::move(config).error());
  }
  return std::unique_ptr<HandSession>(
      new HandSession(std::move(link), config->position_filter, config->effort_feedback));
}

kivo::Result<kivo::Unit, HandError> HandSession::close() {
  {
    std::lock_guard lock(realtime_mutex_);
    // The session's own pointer counts as one, so a count above one means someone else holds the
    // controller. The session then stays open and the caller may try again after letting go of it.
    if (realtime_ && realtime_.use_count() > 1) return kivo::err(HandError(HandError::ControllerAlive{}));
    realtime_.reset();
  }
  // Moving the pointer out first makes later calls report SessionClosed. A second close() finds no
  // link and succeeds without doing anything.
  if (auto link = std::move(link_)) link->shutdown();
  return kivo::Unit{};
}

void HandSession::on_link_failure(std::function<void()> observer) {
  // Does nothing on a closed session. If the link has already failed, the observer runs inside
  // this call.
  if (link_) link_->on_transport_failure(std::move(observer));
}

// The pointer is borrowed from link_ and is meant for use within one call; it must not be kept
// past close().
kivo::Result<HandLink*, HandError> HandSession::open_link() {
  if (!link_) return kivo::err(HandError(HandError::SessionClosed{}));
  return link_.get();
}

// The getters below go through here, so they share one time-out and one error conversion. A batch
// succeeds or fails as a whole; no partial result is handed out.
kivo::Result<SdoResults, HandError> HandSession::read_batch(std::span<const SdoKey> keys) {
  auto link = open_link();
  if (!link) return kivo::err(std::move(link).error());
  auto read = (*link)->sdo_read(keys, kOperationTimeout);
  if (!read) return kivo::err(config_link_error(read.error()));
  return std::move(*read);
}

// Writes one value to the same object on every joint. Unlike configure(), it does not list the
// joints that failed to answer.
kivo::Result<kivo::Unit, HandError> HandSession::write_joints(JointObject object, SdoValue value,
                                                              std::chrono::milliseconds timeout) {
  auto link = open_link();
  if (!link) return kivo::err(std::move(link).error());
  auto written = (*link)->sdo_write(joint_writes(object, value), timeout);
  if (!written) return kivo::err(config_link_error(written.error()));
  return kivo::Unit{};
}

kivo::Result<std::uint8_t, HandError> HandSession::handedness() {
  return read_batch(std::vector{kHandedness}).map([](const SdoResults& r) {
    return static_cast<std::uint8_t>(r.at(kHandedness).value());
  });
}

kivo::Result<std::uint32_t, HandError> HandSession::firmware_version() {
  return read_batch(std::vector{kMainFirmware}).map([](const SdoResults& r) { return u32_of(r.at(kMainFirmware)); });
}

kivo::Result<std::string, HandError> HandSession::product_sn() {
  std::vector<SdoKey> keys;
  // The serial is spread over sub-indexes that start at 1, not 0.
  for (std::uint8_t sub = 1; sub <= kProductSerialParts; ++sub) keys.push_back({kProductSerial, sub});
  return read_batch(keys).map([&](const SdoResults& r) {
    std::array<std::uint8_t, 4 * kProductSerialParts> bytes{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::uint32_t part = u32_of(r.at(keys[i]));
      // Each part holds four characters, lowest byte first: 0x34333231 gives "1234".
      for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(part >> (8 * b));
    }
    // The text ends at the first zero byte. Without one, end is bytes.end() and the full array is
    // used.
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    std::string text =
        kivo_core::text::utf8_lossy(std::span(bytes.data(), static_cast<std::size_t>(end - bytes.begin())));
    // A serial made only of '0' characters counts as unset and is returned as an empty string, so
    // "0000" becomes "".
    if (std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; })) text.clear();
    return text;
  });
}

kivo::Result<float, HandError> HandSession::temperature() {
  return read_batch(std::vector{kTemperature}).map([](const SdoResults& r) { return f32_of(r.at(kTemperature)); });
}

kivo::Result<float, HandError> HandSession::input_voltage() {
  return read_batch(std::vector{kInputVoltage}).map([](const SdoResults& r) { return f32_of(r.at(kInputVoltage)); });
}

kivo::Result<kivo::Unit, HandError> HandSession::enable_all() {
  return write_joints(kJointControl, SdoValue::U16(kControlEnable), kOperationTimeout);
}

kivo::Result<kivo::Unit, HandError> HandSession::disable_all() {
  return write_joints(kJointControl, SdoValue::U16(kControlDisable), kOperationTimeout);
}

kivo::Result<kivo::Unit, HandError> HandSession::clear_all_faults() {
  return write_joints(kJointFaultClear, SdoValue::U16(kFaultClear), kOperationTimeout);
}

kivo::Result<JointValues, HandError> HandSession::read_joint_positions() {
  const auto keys = joint_keys(kJointActualPosition);
  return read_batch(keys).map([&](const SdoResults& r) {
    JointValues out{};
    // The joint number goes into the conversion, so keys[n] and out[n] must refer to the same
    // joint.
    for (std::size_t n = 0; n < kJointCount; ++n) out[n] = counts_to_radians(n, counts_of(r.at(keys[n])));
    return out;
  });
}

kivo::Result<HandSession::Diagnostics, HandError> HandSession::get_all_diagnostics() {
  const std::array<std::array<SdoKey, kJointCount>, 3> groups{
      joint_keys(kJointDiagnostic1), joint_keys(kJointDiagnostic2), joint_keys(kJointDiagnosticWord)};
  std::vector<SdoKey> keys;
  for (const auto& group : groups) keys.insert(keys.end(), group.begin(), group.end());
  return read_batch(keys).map([&](const SdoResults& r) {
    Diagnostics out{};
    // The order here must match that of groups, since both are indexed by g. The order of the keys
    // in the request does not matter, because results are looked up by key.
    Words* arrays[] = {&out.first, &out.second, &out.word};
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t n = 0; n < kJointCount; ++n) (*arrays[g])[n] = u32_of(r.at(groups[g][n]));
    }
    return out;
  });
}

kivo::Result<HandSession::SoftLimits, HandError> HandSession::get_soft_limits() {
  // Host upper is the device's lower on a mirrored joint, and the other way.
  std::array<SdoKey, kJointCount> upper{}, lower{};
  // The swap is made once, in the choice of keys. After it, upper and lower are in host terms and
  // the reading code needs no case for mirrored joints.
  for (std::size_t n = 0; n < kJointCount; ++n) {
    const bool mirrored = is_mirrored_joint(n);
    upper[n] = joint_key(n, mirrored ? kJointLowerLimit : kJointUpperLimit);
    lower[n] = joint_key(n, mirrored ? kJointUpperLimit : kJointLowerLimit);
  }
  std::vector<SdoKey> keys(upper.begin(), upper.end());
  keys.insert(keys.end(), lower.begin(), lower.end());
  return read_batch(keys).map([&](const SdoResults& r) {
    SoftLimits out{};
    for (std::size_t n = 0; n < kJointCount; ++n) {
      out.upper[n] = counts_to_radians(n, counts_of(r.at(upper[n])));
      out.lower[n] = counts_to_radians(n, counts_of(r.at(lower[n])));
    }
    return out;
  });
}

kivo::Result<JointValues, HandError> HandSession::get_all_effort_limit() {
  const auto keys = joint_keys(kJointEffortLimit);
  auto read = read_batch(keys);
  if (!read) return kivo::err(std::move(read).error());
  JointValues out{};
  for (std::size_t n = 0; n < kJointCount; ++n) {
    const SdoValue& value = read->at(keys[n]);
    // The width is checked before the number is used, so a reply of another width is reported with
    // its key rather than scaled. This check can fail, which is why the method does not use map()
    // like its neighbours.
    if (value.width() != SdoWidth::U16) {
      return kivo::err(HandError(HandError::Internal{
          fmt::format("unexpected effort limit width for ({:04X}, {:04X})", keys[n].index, keys[n].sub)}));
    }
    // The device counts in thousandths: 1500 becomes 1.5.
    out[n] = static_cast<double>(value.value()) / 1000.0;
  }
  return out;
}

kivo::Result<kivo::Unit, HandError> HandSession::set_all_effort_limit(double limit) {
  const double raw = limit * 1000.0;
  std::uint16_t value = 0;
  // The bounds are checked before the cast because converting an out-of-range double to an integer
  // is undefined. 1.5 is sent as 1500, 70.0 is capped at 65535, and fractions are cut off, so
  // 0.0005 is sent as 0.
  if (raw > 65535.0) value = 65535;
  else if (raw > 0.0) value = static_cast<std::uint16_t>(raw);  // NaN and below 0 stay 0
  return write_joints(kJointEffortLimit, SdoValue::U16(value), kOperationTimeout);
}

kivo::Result<kivo::Unit, HandError> HandSession::send_joint_targets(const JointValues& targets) {
  std::shared_ptr<RealtimeTarget> controller;
  {
    std::lock_guard lock(realtime_mutex_);
    // The copy keeps the controller alive through the send even if it is detached meanwhile, and
    // the lock is not held while sending. Until the copy is gone, close() reports ControllerAlive.
    controller = realtime_;
  }
  if (controller) return controller->send_joint_targets(targets);
  auto link = open_link();
  if (!link) return kivo::err(std::move(link).error());
  // Checked before anything is sent, so one bad value holds back the whole set of targets.
  if (auto checked = check_joint_targets(targets); !checked) return checked;
  auto sent = (*link)->send_targets(to_joint_angles(targets), kPdoTargetMode);
  if (!sent) return kivo::err(config_link_error(sent.error()));
  return kivo::Unit{};
}

kivo::Result<std::shared_ptr<RealtimeController>, HandError> HandSession::attach_realtime(double rate_hz) {
  {
    std::lock_guard lock(realtime_mutex_);
    if (realtime_) {
      return kivo::err(HandError(HandError::InvalidArgument{"a realtime controller is already attached"}));
    }
  }
  if (!link_) return kivo::err(HandError(HandError::SessionClosed{}));
  if (!position_filter_) {
    return kivo::err(HandError(
        HandError::Unsupported{"realtime controller requires joint firmware >= 6.4.0J (firmware position filter)"}));
  }
  const float rate = static_cast<float>(rate_hz);
  // The rate travels as the bits of a float in a U32 object: 1000.0 is sent as 0x447A0000.
  if (auto written =
          write_joints(kJointRealtimeRate, SdoValue::U32(std::bit_cast<std::uint32_t>(rate)), kConfigurationTimeout);
      !written) {
    return kivo::err(std::move(written).error());
  }
  auto controller = std::make_shared<RealtimeController>(link_, effort_feedback_);
  {
    std::lock_guard lock(realtime_mutex_);
    // The controller is stored only after the rate was written, so a failed write leaves the
    // session without one and targets keep going directly over the link.
    realtime_ = controller;
  }
  return controller;
}

void HandSession::detach_realtime() {
  // Declared before the lock, so it is destroyed after the unlock; if this was the last reference,
  // the controller's destructor runs without the mutex held. A caller that still has the
  // controller keeps it, along with its share of the link.
  std::shared_ptr<RealtimeTarget> dropped;
  std::lock_guard lock(realtime_mutex_);
  dropped = std::move(realtime_);
}

}  // namespace kivo_hand
