// Glove family: device properties, the two SDK parameters of the glove
// pipeline and time synchronisation (its reboot is in reboot.cpp). Its typed
// subscriptions are rows of typed_subscriptions.def, expanded with the other
// typed subscriptions in pubsub.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "device/handle.hpp"
#include "frame/block_on.hpp"
#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "frame/copy_out.hpp"
#include "frame/handle.hpp"
#include "kivo_sdk/devices/kivo_glove/tactile_sensitivity.hpp"
#include "kivo_sdk_c.h"
#include "properties/device_property.hpp"

namespace kivo_sdk_c {

namespace {

namespace schemas = kivo_core::schemas;

// Both are parameter paths on the device: the getter and setter of each parameter must use the
// same one, or a stored value would not be read back.
constexpr std::string_view kHandModelPath = "calibration.hand_model_path";
constexpr std::string_view kSensitivity = "algorithms.tactile_binary.sensitivity";

// The stored sensitivity: a floating-point value as it is, an integer
// converted, else (nothing stored, another type, no store) 1.0.
double stored_sensitivity(const kivo_sdk::params::SdkParamStore* store) {
  if (store == nullptr) return 1.0;
  if (const auto f = store->get_f64(kSensitivity)) return *f;
  // Reached only when no floating-point value was found, so a stored integer 2 counts as 2.0.
  if (const auto i = store->get_i64(kSensitivity)) return static_cast<double>(*i);
  return 1.0;
}

// The sensitivity the glove pipeline uses for a stored value: single
// precision, 1.0 when not finite there, else clamped into [0.5, 3.0].
double effective_sensitivity(double stored) noexcept {
  // Narrowing comes before the finite test on purpose: 1e300 is finite as a double but infinite in
  // single precision, so it yields 1.0 and not the upper bound 3.0.
  const float f = static_cast<float>(stored);
  if (!std::isfinite(f)) return 1.0;
  // Examples: 0.1 gives 0.5 and 5.0 gives 3.0. A value in range comes back with single-precision
  // rounding, so 0.7 is returned as about 0.69999999.
  return static_cast<double>(std::clamp(f, 0.5f, 3.0f));
}

}  // namespace

}  // namespace kivo_sdk_c

using namespace kivo_sdk_c;

extern "C" {

// The text getters here differ only in the property name. They pass dev and the buffer arguments
// on without checking them, and the frame turns an exception into KIVO_ERR_INTERNAL.
int32_t kivo_glove_get_sn(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) noexcept {
  return call_frame("kivo_glove_get_sn", [&]() -> int32_t {
    return properties::get_text("kivo_glove_get_sn", dev, "serial_number", buf, buf_len, out_needed);
  });
}

int32_t kivo_glove_get_version(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) noexcept {
  return call_frame("kivo_glove_get_version", [&]() -> int32_t {
    return properties::get_text("kivo_glove_get_version", dev, "firmware_version", buf, buf_len, out_needed);
  });
}

int32_t kivo_glove_get_hand_side(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) noexcept {
  return call_frame("kivo_glove_get_hand_side", [&]() -> int32_t {
    return properties::get_text("kivo_glove_get_hand_side", dev, "hand_side", buf, buf_len, out_needed);
  });
}

int32_t kivo_glove_get_ip(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) noexcept {
  return call_frame("kivo_glove_get_ip", [&]() -> int32_t {
    return properties::get_text("kivo_glove_get_ip", dev, "ip_address", buf, buf_len, out_needed);
  });
}

int32_t kivo_glove_get_port(KivoDevice* dev, uint16_t* out) noexcept {
  return call_frame("kivo_glove_get_port",
                    [&]() -> int32_t { return properties::get_u16("kivo_glove_get_port", dev, "data_port", out); });
}

int32_t kivo_glove_get_hw_version(KivoDevice* dev, KivoHwVersion* out) noexcept {
  return call_frame("kivo_glove_get_hw_version",
                    [&]() -> int32_t { return properties::get_hw_version("kivo_glove_get_hw_version", dev, out); });
}

// Writes the same "ip_address" property that kivo_glove_get_ip reads. The string is handed on as
// the raw C pointer, not yet checked for null or UTF-8 at this point.
int32_t kivo_glove_set_ip(KivoDevice* dev, const char* ip) noexcept {
  return call_frame("kivo_glove_set_ip",
                    [&]() -> int32_t { return properties::set_text("kivo_glove_set_ip", dev, "ip_address", ip); });
}

// The port goes on as given, zero included; no range test is made at this level.
int32_t kivo_glove_set_port(KivoDevice* dev, uint16_t port) noexcept {
  return call_frame("kivo_glove_set_port", [&]() -> int32_t { return properties::set_data_port(dev, port); });
}

int32_t kivo_glove_get_hand_model_path(KivoDevice* dev, char* buf, size_t buf_len, size_t* out_needed) noexcept {
  return call_frame("kivo_glove_get_hand_model_path", [&]() -> int32_t {
    // Must precede handle_object, which dereferences the handle.
    if (auto refused = refuse_null("kivo_glove_get_hand_model_path", {{dev == nullptr, "NULL device"}})) {
      return *refused;
    }
    // The read below may wait for the device, so a runtime thread is turned away before it starts.
    // A subscription's pump thread is let through.
    if (auto refused = refuse_on_runtime_thread("kivo_glove_get_hand_model_path")) return *refused;
    auto path = handle_object(dev).get<schemas::String>(kHandModelPath);
    if (!path) return report_sdk_error(path.error());
    // A host that first asks for the size with a NULL buffer gets KIVO_ERR_BUFFER_TOO_SMALL and
    // the size in out_needed. Each call reads the path again, so the size can differ on the second
    // one. When an earlier step fails, out_needed is left untouched.
    return copy_c_string_out("kivo_glove_get_hand_model_path", *path, buf, buf_len, out_needed);
  });
}

int32_t kivo_glove_set_hand_model_path(KivoDevice* dev, const char* path) noexcept {
  return call_frame("kivo_glove_set_hand_model_path", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_glove_set_hand_model_path", {{dev == nullptr, "NULL device"}})) {
      return *refused;
    }
    auto text = c_str_arg(path);
    // c_str_arg has already stored the last error, so its status is returned without a second
    // report.
    if (!text) return text.error();
    if (auto refused = refuse_on_runtime_thread("kivo_glove_set_hand_model_path")) return *refused;
    // The text is a view into the host's string, which must stay unchanged for the length of this
    // call.
    auto done = handle_object(dev).set_hand_model_path(*text);
    if (!done) return report_sdk_error(done.error());
    return kOk;
  });
}

int32_t kivo_glove_get_tactile_binary_sensitivity(KivoDevice* dev, double* out_sensitivity) noexcept {
  return call_frame("kivo_glove_get_tactile_binary_sensitivity", [&]() -> int32_t {
    // The order of the list decides the message: with both pointers NULL the host is told about
    // out_sensitivity, not the device.
    if (auto refused =
            refuse_null("kivo_glove_get_tactile_binary_sensitivity",
                        {{out_sensitivity == nullptr, "NULL out_sensitivity"}, {dev == nullptr, "NULL device"}}))
      return *refused;
    *out_sensitivity = effective_sensitivity(stored_sensitivity(handle_object(dev).param_store().get()));
    // A missing parameter store or value is not an error here: the host gets kOk with 1.0. Unlike
    // the hand model path, this read has no runtime-thread refusal.
    return kOk;
  });
}

int32_t kivo_glove_set_tactile_binary_sensitivity(KivoDevice* dev, double sensitivity) noexcept {
  return call_frame("kivo_glove_set_tactile_binary_sensitivity", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_glove_set_tactile_binary_sensitivity", {{dev == nullptr, "NULL device"}})) {
      return *refused;
    }
    // Rejects bad values before anything is stored. The bounds 0.5 and 3.0 are not part of the
    // message, because they are applied on reading: a stored 10 is read back as 3.0.
    if (!kivo_sdk::devices::kivo_glove::is_settable_tactile_sensitivity(sensitivity)) {
      return fail(kErrInvalidArg, "kivo_glove_set_tactile_binary_sensitivity: sensitivity must be positive and finite");
    }
    // Stored as given; readers clamp.
    auto done = handle_object(dev).set_param_logged(kSensitivity, sensitivity);
    if (!done) return report_sdk_error(done.error());
    return kOk;
  });
}

int32_t kivo_glove_sync_time(KivoDevice* dev, KivoTimeSyncResult* out) noexcept {
  return call_frame("kivo_glove_sync_time", [&]() -> int32_t {
    if (auto refused =
            refuse_null("kivo_glove_sync_time", {{dev == nullptr, "NULL device"}, {out == nullptr, "NULL out"}}))
      return *refused;
    // Argument errors are reported ahead of the thread refusal, so a NULL out on a runtime thread
    // gives the NULL message.
    if (auto refused = refuse_on_runtime_thread("kivo_glove_sync_time")) return *refused;
    auto synced = handle_object(dev).sync_time();
    if (!synced) return report_sdk_error(synced.error());
    // The record is written only past the error return, so a failed synchronisation leaves the
    // host's fields as they were.
    out->offset_us = synced->offset_us;
    out->rtt_us = synced->rtt_us;
    out->host_time_us = synced->t4_us;
    return kOk;
  });
}

}  // extern "C"
