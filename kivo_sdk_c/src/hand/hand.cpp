// First-generation hand family: connection by serial number, the hand
// operations of the composite, the hand's and the glove's properties, the
// joint-command publisher, the realtime controller, the finger and joint
// names, and the record frees that have nothing to free. Its typed
// subscriptions are rows of typed_subscriptions.def, expanded with the
// others in pubsub.cpp.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "commands/encodings.hpp"
#include "device/handle.hpp"
#include "frame/block_on.hpp"
#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "frame/copy_out.hpp"
#include "frame/handle.hpp"
#include "hand/hand_object.hpp"
#include "hand/hand_publisher.hpp"
#include "hand/realtime_controller.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk_c.h"
#include "records/tactile_glove.hpp"

namespace kivo_sdk_c {

namespace {

namespace schemas = kivo_core::schemas;
using hand::hand_from_handle;
using hand::kJoints;
using hand::status_from_hand_error;

// The name a device is connected under when the host passes a NULL alias.
constexpr std::string_view kDefaultAlias = "kivo_hand";
// The position in this list is the index the host passes to kivo_hand_finger_name, from 0 for
// "thumb" to 4 for "pinky", so the order is part of the interface.
constexpr std::array<std::string_view, 5> kFingerNames = {"thumb", "index", "middle", "ring", "pinky"};
// Four labels for each finger, in the order of kFingerNames. The index is 4 times the finger's
// index plus the joint's number less one: "ring_joint2" stands at 4 * 3 + 2 - 1 = 13.
constexpr std::array<std::string_view, kJoints> kJointLabels = {
    "thumb_joint1", "thumb_joint2",  "thumb_joint3",  "thumb_joint4",  "index_joint1",  "index_joint2", "index_joint3",
    "index_joint4", "middle_joint1", "middle_joint2", "middle_joint3", "middle_joint4", "ring_joint1",  "ring_joint2",
    "ring_joint3",  "ring_joint4",   "pinky_joint1",  "pinky_joint2",  "pinky_joint3",  "pinky_joint4"};

// The bytes of one property read with kivo_dev_get, freed whatever happens.
class Property {
 public:
  Property() = default;
  // The object owns the block it holds, so a copy would lead two destructors to free the same
  // bytes.
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  ~Property() { free_host_bytes(data_, len_); }

  // Meant for one call per object: a second call would overwrite the pointer to the first block,
  // which the destructor could then no longer free.
  std::int32_t get(KivoDevice* dev, const char* path) noexcept { return kivo_dev_get(dev, path, &data_, &len_); }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return len_; }
  // A null pointer gives an empty span whatever the length says, so a decoder sees missing data as
  // zero bytes. The span is valid no longer than this object.
  std::span<const std::uint8_t> bytes() const noexcept {
    return data_ == nullptr ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(data_, len_);
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

// A property of the postcard type T read into *out.
template <class T, class Out>
std::int32_t scalar_property(const char* fn, KivoDevice* dev, const char* path, Out* out) {
  // Tested before the device is read, so a call without a destination costs no property read.
  if (auto refused = refuse_null(fn, {{out == nullptr, "NULL out"}})) return *refused;
  Property p;
  if (const std::int32_t st = p.get(dev, path); st != kOk) return st;
  // T is the type on the wire and Out the C type the host receives. If the bytes do not decode as
  // T, the call ends with a protocol error that names the function, and out keeps its old value.
  auto value = kivo_core::codec::decode_postcard<T>(p.bytes());
  if (!value) {
    return fail(status_code(SdkStatus::ErrProtocol),
                fmt::format("{}: decode: {}", fn, kivo_core::codec::to_string(value.error())));
  }
  *out = static_cast<Out>(*value);
  return kOk;
}

// A record property decoded by `decode` into *out.
template <class Rec, class Decode>
std::int32_t record_property(const char* fn, KivoDevice* dev, const char* path, Rec* out, Decode decode) {
  if (auto refused = refuse_null(fn, {{out == nullptr, "NULL out"}})) return *refused;
  Property p;
  if (const std::int32_t st = p.get(dev, path); st != kOk) return st;
  // The decoder's status is returned as it is. The property's bytes are freed when this function
  // returns, so what the decoder puts in the record must not point into them.
  return decode(p.data(), p.size(), *out);
}

// The body of a hand operation: the device's composite, then `op` on it.
template <class Op>
std::int32_t hand_operation(const char* fn, const KivoDevice* dev, Op op) {
  // The device is resolved first, then the calling thread is checked, and op runs last. An op
  // therefore needs neither test, but it has to check the host's other pointers itself.
  auto composite = hand_from_handle(dev, fn);
  if (!composite) return composite.error();
  if (auto refused = refuse_on_runtime_thread(fn)) return *refused;
  return op(**composite);
}

// For operations whose success carries no data for the host: a value in the result is dropped, and
// an error becomes a status through status_from_hand_error.
template <class T>
std::int32_t done_or_status(const kivo::Result<T, ::kivo_hand::HandError>& r) noexcept {
  return r ? kOk : status_from_hand_error(r.error());
}

// The controller of a handle, or "{fn}: controller detached".
kivo::Result<::kivo_hand::RealtimeController*, std::int32_t> held_controller(ZuveZaveRealtimeController* ctrl,
                                                                             const char* fn) {
  // The handle must have been checked for NULL already, since it is followed here at once. The
  // pointer returned is borrowed from the lease: use it within the call and do not store it.
  auto* controller = ctrl->object->lease.get();
  if (controller == nullptr) return kivo::err(fail(kErrInvalidArg, fmt::format("{}: controller detached", fn)));
  return controller;
}

// The name at `index` of `names`, copied whole; an index past the end fails.
template <std::size_t N>
std::int32_t copy_name(const char* fn, const std::array<std::string_view, N>& names, std::uint8_t index, char* buf,
                       std::size_t buf_len, std::size_t* out_needed) {
  // The upper bound in the text is exclusive: finger 5 gives "index 5 out of range 0..5", and 4 is
  // the last index accepted. Without this test names[index] would read past the array.
  if (index >= N) return fail(kErrInvalidArg, fmt::format("{}: index {} out of range 0..{}", fn, index, N));
  return copy_c_string_out(fn, names[index], buf, buf_len, out_needed);
}

}  // namespace

}  // namespace kivo_sdk_c

using namespace kivo_sdk_c;

extern "C" {

int32_t kivo_hand_connect_sn(const char* sn, const char* alias, KivoDevice** out) noexcept {
  return call_frame("kivo_hand_connect_sn", [&]() -> int32_t {
    // Checked before connecting, so a device is never opened with nowhere to put its handle. After
    // a failure out keeps what it held: it is written on success alone.
    if (auto refused = refuse_null("kivo_hand_connect_sn", {{out == nullptr, "NULL out"}})) return *refused;
    auto serial = c_str_arg(sn);
    if (!serial) return serial.error();
    // The default holds unless the host gives an alias. A given alias that c_str_arg refuses fails
    // the call; it does not fall back to the default.
    std::string name(kDefaultAlias);
    if (alias != nullptr) {
      auto given = c_str_arg(alias);
      if (!given) return given.error();
      name = std::string(*given);
    }
    // Comes after the argument checks and before the connection, so a bad serial number or alias
    // is reported as such even on a runtime thread.
    if (auto refused = refuse_on_runtime_thread("kivo_hand_connect_sn")) return *refused;
    auto device = kivo_sdk::manager::sdk_manager_global()->connect(
        kivo_sdk::manager::ConnectTarget::serial_number(std::string(*serial)), name);
    if (!device) return report_sdk_error(device.error());
    *out = box_handle<KivoDevice>(std::move(device).value());
    return kOk;
  });
}

int32_t kivo_hand_enable(KivoDevice* dev) noexcept {
  return call_frame("kivo_hand_enable", [&]() -> int32_t {
    return hand_operation("kivo_hand_enable", dev, [](auto& h) { return done_or_status(h.enable_all()); });
  });
}

int32_t kivo_hand_disable(KivoDevice* dev) noexcept {
  return call_frame("kivo_hand_disable", [&]() -> int32_t {
    return hand_operation("kivo_hand_disable", dev, [](auto& h) { return done_or_status(h.disable_all()); });
  });
}

int32_t kivo_hand_clear_all_faults(KivoDevice* dev) noexcept {
  return call_frame("kivo_hand_clear_all_faults", [&]() -> int32_t {
    return hand_operation("kivo_hand_clear_all_faults", dev,
                          [](auto& h) { return done_or_status(h.clear_all_faults()); });
  });
}

// The limit is widened to double with no range check here. Widening does not restore decimals:
// 0.1f arrives as about 0.10000000149. A value the hand refuses comes back as its error.
int32_t kivo_hand_set_all_effort_limit(KivoDevice* dev, float limit) noexcept {
  return call_frame("kivo_hand_set_all_effort_limit", [&]() -> int32_t {
    return hand_operation("kivo_hand_set_all_effort_limit", dev,
                          [&](auto& h) { return done_or_status(h.set_all_effort_limit(static_cast<double>(limit))); });
  });
}

int32_t kivo_hand_get_all_effort_limit(KivoDevice* dev, float* out) noexcept {
  constexpr const char* fn = "kivo_hand_get_all_effort_limit";
  return call_frame(fn, [&]() -> int32_t {
    return hand_operation(fn, dev, [&](auto& h) -> int32_t {
      // Runs inside the operation, so a device that hand_from_handle refuses is reported before a
      // NULL out. The property getters below test out first.
      if (auto refused = refuse_null(fn, {{out == nullptr, "NULL out"}})) return *refused;
      auto limits = h.get_all_effort_limit();
      if (!limits) return status_from_hand_error(limits.error());
      // The hand's values are narrowed to float, one per joint, so out must be an array with room
      // for all the joints and not a single float.
      hand::narrow_joints(*limits, out);
      return kOk;
    });
  });
}

int32_t kivo_hand_get_soft_limits(KivoDevice* dev, float* upper, float* lower) noexcept {
  constexpr const char* fn = "kivo_hand_get_soft_limits";
  return call_frame(fn, [&]() -> int32_t {
    return hand_operation(fn, dev, [&](auto& h) -> int32_t {
      // One test covers both arrays, so the host must pass both even if it wants one of them, and
      // the text does not tell which was NULL.
      if (auto refused = refuse_null(fn, {{upper == nullptr || lower == nullptr, "NULL upper/lower"}})) {
        return *refused;
      }
      // Both arrays are filled from this one reading, so they belong together. If the reading
      // fails, neither is touched.
      auto limits = h.get_soft_limits();
      if (!limits) return status_from_hand_error(limits.error());
      hand::narrow_joints(limits->upper, upper);
      hand::narrow_joints(limits->lower, lower);
      return kOk;
    });
  });
}

int32_t kivo_hand_get_all_diagnostics(KivoDevice* dev, ZuveZaveJointDiagnostics* out) noexcept {
  constexpr const char* fn = "kivo_hand_get_all_diagnostics";
  return call_frame(fn, [&]() -> int32_t {
    return hand_operation(fn, dev, [&](auto& h) -> int32_t {
      if (auto refused = refuse_null(fn, {{out == nullptr, "NULL out"}})) return *refused;
      auto d = h.get_all_diagnostics();
      if (!d) return status_from_hand_error(d.error());
      // The hand returns three parallel sequences; row i gathers the entries of joint i. The
      // braces fill the C record by position, so the order here must follow the order of its
      // fields. out must have room for kJoints rows.
      for (std::size_t i = 0; i < kJoints; ++i) out[i] = {d->first[i], d->second[i], d->word[i]};
      return kOk;
    });
  });
}

int32_t kivo_hand_read_joint_state(KivoDevice* dev, float* positions) noexcept {
  constexpr const char* fn = "kivo_hand_read_joint_state";
  return call_frame(fn, [&]() -> int32_t {
    return hand_operation(fn, dev, [&](auto& h) -> int32_t {
      if (auto refused = refuse_null(fn, {{positions == nullptr, "NULL positions"}})) return *refused;
      auto state = h.read_joint_state();
      if (!state) return status_from_hand_error(state.error());
      // Unlike narrow_joints, this copy returns a status of its own, which becomes the result of
      // the call.
      return hand::copy_joint_positions(fn, state->position, positions);
    });
  });
}

int32_t kivo_hand_get_input_voltage(KivoDevice* dev, float* out) noexcept {
  return call_frame("kivo_hand_get_input_voltage", [&]() -> int32_t {
    // Postcard bytes carry no type information, so the type named here must be the one the device
    // encodes for this path. A wrong type may still decode, and then gives a wrong number instead
    // of an error.
    return scalar_property<schemas::f32>("kivo_hand_get_input_voltage", dev, "input_voltage", out);
  });
}

int32_t kivo_hand_get_temperature(KivoDevice* dev, float* out) noexcept {
  return call_frame("kivo_hand_get_temperature", [&]() -> int32_t {
    return scalar_property<schemas::f32>("kivo_hand_get_temperature", dev, "temperature", out);
  });
}

int32_t kivo_hand_get_handedness(KivoDevice* dev, uint8_t* out) noexcept {
  return call_frame("kivo_hand_get_handedness", [&]() -> int32_t {
    return scalar_property<schemas::u8>("kivo_hand_get_handedness", dev, "handedness", out);
  });
}

int32_t kivo_hand_get_firmware_version(KivoDevice* dev, uint32_t* out) noexcept {
  return call_frame("kivo_hand_get_firmware_version", [&]() -> int32_t {
    // A u32 is a varint in postcard, so its encoded size varies: 300 arrives as the two bytes AC
    // 02. The bytes must go through the decoder and cannot be copied into out.
    return scalar_property<schemas::u32>("kivo_hand_get_firmware_version", dev, "firmware_version", out);
  });
}

int32_t kivo_hand_get_product_sn(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) noexcept {
  constexpr const char* fn = "kivo_hand_get_product_sn";
  return call_frame(fn, [&]() -> int32_t {
    // Declared outside the block so that it outlives the property: the bytes read from the device
    // are already freed when the text is copied to the host.
    std::string text;
    {
      Property p;
      if (const int32_t st = p.get(dev, "product_sn"); st != kOk) return st;
      auto decoded = kivo_core::codec::decode_postcard<schemas::String>(p.bytes());
      if (!decoded) {
        return fail(status_code(SdkStatus::ErrProtocol),
                    fmt::format("{}: decode: {}", fn, kivo_core::codec::to_string(decoded.error())));
      }
      text = std::move(decoded).value();
    }
    const int32_t st = copy_c_string_out(fn, text, buf, buf_len, out_needed);
    // Clears the rest of the buffer, so no old bytes of the host's remain behind the text. With 10
    // characters in a buffer of 32, bytes 10 to 31 become zero. After a failed copy this step is
    // skipped.
    if (st == kOk) std::memset(buf + text.size(), 0, buf_len - text.size());
    return st;
  });
}

int32_t kivo_hand_get_tactile_handedness(KivoDevice* dev, uint8_t* out) noexcept {
  return call_frame("kivo_hand_get_tactile_handedness", [&]() -> int32_t {
    return scalar_property<schemas::u8>("kivo_hand_get_tactile_handedness", dev, "tactile.handedness", out);
  });
}

int32_t kivo_hand_get_tactile_device_info(KivoDevice* dev, KivoTactileGloveDeviceInfo* out) noexcept {
  return call_frame("kivo_hand_get_tactile_device_info", [&]() -> int32_t {
    return record_property("kivo_hand_get_tactile_device_info", dev, "tactile.device_info", out,
                           records::decode_tactile_glove_device_info);
  });
}

int32_t kivo_hand_get_tactile_diagnostics(KivoDevice* dev, KivoTactileGloveDiagnostics* out) noexcept {
  return call_frame("kivo_hand_get_tactile_diagnostics", [&]() -> int32_t {
    return record_property("kivo_hand_get_tactile_diagnostics", dev, "tactile.diagnostics", out,
                           records::decode_tactile_glove_diagnostics);
  });
}

int32_t kivo_hand_is_tactile_attached(KivoDevice* dev, bool* out) noexcept {
  constexpr const char* fn = "kivo_hand_is_tactile_attached";
  return call_frame(fn, [&]() -> int32_t {
    if (auto refused = refuse_null(fn, {{dev == nullptr, "NULL device"}, {out == nullptr, "NULL out"}})) {
      return *refused;
    }
    // The loop below sleeps on the calling thread for up to about a second, which must not happen
    // on a runtime thread.
    if (auto refused = refuse_on_runtime_thread(fn)) return *refused;
    auto sub = handle_object(dev).subscribe<schemas::TactileGloveStatus>("tactile/status");
    if (!sub) return report_sdk_error(sub.error());
    // Measured on the steady clock, so a change of the system time neither shortens nor lengthens
    // the wait. With a pause of 20 ms between tries, one second allows about 50 of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail(status_code(SdkStatus::ErrTimeout), fmt::format("{}: tactile_status produced no frame", fn));
      }
      // The first frame settles the answer: state 1 means attached, and another state is a
      // successful call with false. A host therefore has to tell false from a timeout, where out
      // is not written.
      auto status = sub->try_recv();
      if (status) {
        *out = status->state == 1;
        return kOk;
      }
      // NoData means that no frame has arrived yet, so the loop goes on. Other errors end the call
      // at once instead of waiting for the deadline.
      if (!status.error().is<kivo_sdk::SdkError::NoData>()) return report_sdk_error(status.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

int32_t kivo_hand_joint_command_publish(KivoDevice* dev, ZuveZaveJointCommandPublisher** out_pub) noexcept {
  constexpr const char* fn = "kivo_hand_joint_command_publish";
  return call_frame(fn, [&]() -> int32_t {
    if (auto refused = refuse_null(fn, {{out_pub == nullptr, "NULL out_pub"}})) return *refused;
    auto composite = hand_from_handle(dev, fn);
    if (!composite) return composite.error();
    // A publisher of a closed hand could only ever fail.
    if (!(*composite)->is_connected()) {
      return status_from_hand_error(::kivo_hand::HandError::SessionClosed{});
    }
    // The composite served for the checks above; the publisher itself is opened through the device
    // handle. It is then stored in a HandCommandPublisher, next to the counter that numbers its
    // commands.
    auto publisher = handle_object(dev).open_publisher("joint_command");
    if (!publisher) return report_sdk_error(publisher.error());
    *out_pub =
        box_handle<ZuveZaveJointCommandPublisher>(std::make_shared<HandCommandPublisher>(std::move(publisher).value()));
    return kOk;
  });
}

int32_t kivo_hand_joint_command_publisher_send(ZuveZaveJointCommandPublisher* pub,
                                               const KivoJointCommand* cmds) noexcept {
  constexpr const char* fn = "kivo_hand_joint_command_publisher_send";
  return call_frame(fn, [&]() -> int32_t {
    if (auto refused = refuse_null(fn, {{pub == nullptr, "NULL publisher"}, {cmds == nullptr, "NULL cmds"}})) {
      return *refused;
    }
    HandCommandPublisher& p = handle_object(pub);
    // The number is taken before encoding and sending, so a command that fails at either step has
    // used it up and leaves a gap in the sequence.
    const std::uint32_t seq = p.seq.next();
    std::array<std::array<float, 3>, kJoints> entries;
    // cmds must point to kJoints entries in joint order; no length is passed that could be
    // checked. Each entry becomes position, velocity, effort, in that order.
    for (std::size_t i = 0; i < kJoints; ++i) entries[i] = {cmds[i].position, cmds[i].velocity, cmds[i].effort};
    std::vector<std::uint8_t> bytes;
    // Running out of memory is passed on, so that it is not reported as an encoding failure. Other
    // exceptions from the encoder become a protocol error with a text that names the function.
    try {
      bytes = commands::encode_hand_joint_command(commands::hand_joint_command(seq, entries));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      return fail(status_code(SdkStatus::ErrProtocol), fmt::format("{}: serialize failed", fn));
    }
    // The bytes are moved into the send, so they cannot be used again for a second try. A failure
    // is a client error and has to be turned into an SdkError before it can be reported.
    auto sent = p.publisher.send(std::move(bytes));
    if (!sent) return report_sdk_error(kivo_sdk::SdkError::from_client_error(std::move(sent).error()));
    return kOk;
  });
}

void kivo_hand_joint_command_publisher_close(ZuveZaveJointCommandPublisher* pub) noexcept {
  call_frame("kivo_hand_joint_command_publisher_close", [&] { release_handle(pub); });
}

int32_t kivo_hand_realtime_controller_open(KivoDevice* dev, double rate_hz, ZuveZaveRealtimeController** out) noexcept {
  constexpr const char* fn = "kivo_hand_realtime_controller_open";
  return call_frame(fn, [&]() -> int32_t {
    // Must precede the attach: without a destination for the handle, the host could not close the
    // controller again.
    if (auto refused = refuse_null(fn, {{out == nullptr, "NULL out"}})) return *refused;
    auto composite = hand_from_handle(dev, fn);
    if (!composite) return composite.error();
    if (auto refused = refuse_on_runtime_thread(fn)) return *refused;
    // rate_hz is passed on unchecked; if the attach fails, for this or another reason, its error
    // becomes the status. On success the handle holds the lease together with a shared reference
    // to the composite, which keeps the hand alive as long as the handle needs it.
    auto lease = (*composite)->attach_realtime_controller(true, rate_hz);
    if (!lease) return status_from_hand_error(lease.error());
    *out = box_handle<ZuveZaveRealtimeController>(
        std::make_shared<HandRealtimeHold>((*composite)->shared_from_this(), std::move(lease).value()));
    return kOk;
  });
}

int32_t kivo_hand_realtime_controller_set_target_position(ZuveZaveRealtimeController* ctrl,
                                                          const float* positions) noexcept {
  constexpr const char* fn = "kivo_hand_realtime_controller_set_target_position";
  return call_frame(fn, [&]() -> int32_t {
    if (auto refused =
            refuse_null(fn, {{ctrl == nullptr, "NULL controller"}, {positions == nullptr, "NULL positions"}})) {
      return *refused;
    }
    auto controller = held_controller(ctrl, fn);
    if (!controller) return controller.error();
    ::kivo_hand::JointValues targets;
    // positions must hold kJoints floats in joint order. Widening to double keeps each value
    // exactly; it is passed to the controller with no limit applied here.
    for (std::size_t i = 0; i < kJoints; ++i) targets[i] = static_cast<double>(positions[i]);
    return done_or_status((*controller)->set_target_position(targets));
  });
}

int32_t kivo_hand_realtime_controller_get_actual_position(ZuveZaveRealtimeController* ctrl, float* out) noexcept {
  constexpr const char* fn = "kivo_hand_realtime_controller_get_actual_position";
  return call_frame(fn, [&]() -> int32_t {
    if (auto refused = refuse_null(fn, {{ctrl == nullptr, "NULL controller"}, {out == nullptr, "NULL out"}})) {
      return *refused;
    }
    auto controller = held_controller(ctrl, fn);
    if (!controller) return controller.error();
    // The position comes back as a plain value, so the one failure left after the checks is a
    // detached controller. The effort below can fail on its own and needs a test of its result.
    hand::narrow_joints((*controller)->actual_position(), out);
    return kOk;
  });
}

int32_t kivo_hand_realtime_controller_get_actual_effort(ZuveZaveRealtimeController* ctrl, float* out) noexcept {
  constexpr const char* fn = "kivo_hand_realtime_controller_get_actual_effort";
  return call_frame(fn, [&]() -> int32_t {
    if (auto refused = refuse_null(fn, {{ctrl == nullptr, "NULL controller"}, {out == nullptr, "NULL out"}})) {
      return *refused;
    }
    auto controller = held_controller(ctrl, fn);
    if (!controller) return controller.error();
    auto efforts = (*controller)->actual_effort();
    if (!efforts) return status_from_hand_error(efforts.error());
    hand::narrow_joints(*efforts, out);
    return kOk;
  });
}

void kivo_hand_realtime_controller_close(ZuveZaveRealtimeController* ctrl) noexcept {
  call_frame("kivo_hand_realtime_controller_close", [&] {
    // Needed before handle_object, which would otherwise be asked for the object of a handle that
    // does not exist. Closing NULL does nothing.
    if (ctrl == nullptr) return;
    HandRealtimeHold& hold = handle_object(ctrl);
    // The order counts: the lease is given up first, then the composite closes its controller, and
    // the handle goes last, because hold refers to the object it owns. The result of closing is
    // dropped, as this function has no status to return.
    hold.lease.release();
    (void)hold.composite->close_realtime_controller();
    release_handle(ctrl);
  });
}

int32_t kivo_hand_finger_name(uint8_t finger, char* buf, size_t buf_len, size_t* out_needed) noexcept {
  return call_frame("kivo_hand_finger_name", [&]() -> int32_t {
    // The names are constants, so this call and kivo_hand_joint_label need no device and work
    // before a connection is made.
    return copy_name("kivo_hand_finger_name", kFingerNames, finger, buf, buf_len, out_needed);
  });
}

int32_t kivo_hand_joint_label(uint8_t joint, char* buf, size_t buf_len, size_t* out_needed) noexcept {
  return call_frame("kivo_hand_joint_label", [&]() -> int32_t {
    return copy_name("kivo_hand_joint_label", kJointLabels, joint, buf, buf_len, out_needed);
  });
}

// The records of the four frees own no memory: one function that does
// nothing stands behind all four names (one address in the library). An
// alias must name a symbol of external linkage for every compiler, so the
// target is a hidden one rather than a static function.
__attribute__((visibility("hidden"))) void kivo_hand_records_free_nothing(void*) noexcept {}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-alias"
#endif
// The argument is never read, so NULL and repeated calls are fine. The aliases differ from the
// target in their parameter type, which is what the GCC warning switched off above is about. A
// record that comes to own memory needs a real function here instead of its alias.
void kivo_tactile_glove_device_info_free(KivoTactileGloveDeviceInfo*) noexcept
    __attribute__((alias("kivo_hand_records_free_nothing")));
void kivo_tactile_glove_diagnostics_free(KivoTactileGloveDiagnostics*) noexcept
    __attribute__((alias("kivo_hand_records_free_nothing")));
void kivo_hw_version_free(KivoHwVersion*) noexcept __attribute__((alias("kivo_hand_records_free_nothing")));
void kivo_hand_communication_diagnostics_free(ZuveZaveCommunicationDiagnostics*) noexcept
    __attribute__((alias("kivo_hand_records_free_nothing")));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // extern "C"
