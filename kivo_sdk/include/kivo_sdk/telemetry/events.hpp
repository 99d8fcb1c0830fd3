// The usage events (events.def), their payload records, the envelope that
// carries them with the common context, and the emitters the SDK reports
// through. An emitter never fails and never waits on the network: an event
// is queued, written, or dropped without a word (telemetry off, a device in
// a mode that is not reported).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/telemetry/capture_event.hpp"
#include "kivo_sdk/telemetry/context.hpp"

namespace kivo_sdk::telemetry {

struct TelemetryState;

enum class EventType : std::uint8_t { Behavior = 0, Status = 1, Data = 2, Error = 3 };
std::string_view event_type_text(EventType type);

enum class Delivery : std::uint8_t { Queued, AtOnce };

enum class DisconnectKind : std::uint8_t { Active = 0, Timeout = 1, Error = 2 };
std::string_view disconnect_kind_text(DisconnectKind kind);

// ---- payload records ---------------------------------------------------------

struct NoPayload {};
struct ConnectClose {
  DisconnectKind reason = DisconnectKind::Active;
};
struct ParamsUpdate {
  std::string param_key;
};
struct HandshakeFail {
  std::string reason;
};
struct MtbfReport {
  std::vector<std::string> error_codes;
  std::uint32_t healthy_sec = 0;
  std::uint32_t active_min = 0;
};
struct IkCalibration {
  std::string profile_ref;
  std::string calibration_ref;
  std::map<std::string, std::string> action_data;  // ascending byte order
};
struct DeviceSelftest {
  std::uint32_t event_id = 0;
  std::uint32_t node_id = 0;
  std::uint32_t active_min = 0;
  std::optional<std::uint64_t> occurred_at_ms;  // null when absent
  std::uint32_t data_len = 0;
  bool important = false;
};
struct RecordingStop {
  std::uint64_t duration_ms = 0;
};

// JSON objects of the records (members ordered by name).
void to_json(nlohmann::json& j, const NoPayload&);
void to_json(nlohmann::json& j, const ConnectClose& p);
void to_json(nlohmann::json& j, const ParamsUpdate& p);
void to_json(nlohmann::json& j, const HandshakeFail& p);
void to_json(nlohmann::json& j, const MtbfReport& p);
void to_json(nlohmann::json& j, const IkCalibration& p);
void to_json(nlohmann::json& j, const DeviceSelftest& p);
void to_json(nlohmann::json& j, const RecordingStop& p);

// ---- the catalogue -------------------------------------------------------------

enum class EventKind : std::uint8_t {
#define KIVO_TELEMETRY_EVENT(kind, payload, name, type, delivery) kind,
#include "kivo_sdk/telemetry/events.def"
#undef KIVO_TELEMETRY_EVENT
};

template <EventKind K>
struct EventTraits;
#define KIVO_TELEMETRY_EVENT(kind, payload_type, event_name, event_type, event_delivery) \
  template <>                                                                            \
  struct EventTraits<EventKind::kind> {                                                  \
    using Payload = payload_type;                                                        \
    static constexpr std::string_view name = event_name;                                 \
    static constexpr EventType type = EventType::event_type;                             \
    static constexpr Delivery delivery = Delivery::event_delivery;                       \
  };
#include "kivo_sdk/telemetry/events.def"
#undef KIVO_TELEMETRY_EVENT

template <EventKind K>
using PayloadOf = typename EventTraits<K>::Payload;

// ---- envelope and record ---------------------------------------------------------

// The process's event counter: its value, then one more, in one step.
std::uint64_t next_seq();
// The counter's value now, without taking a number.
std::uint64_t peek_seq();

// payload (when a non-empty object), event_type, seq, plat_source and
// software_version (when the application context is set), and the device's
// keys from `context`.
nlohmann::json build_envelope(EventType type, nlohmann::json payload, const context::ConnectionContext* context);

template <class P>
nlohmann::json build_envelope(EventType type, const P& payload, const context::ConnectionContext* context) {
  nlohmann::json j = payload;
  return build_envelope(type, std::move(j), context);
}

// The envelope's members with env, system, hardware and session_id added,
// stamped now.
CaptureEvent build_capture_event(const TelemetryState& state, std::string_view event, const nlohmann::json& envelope);

// Delivery of a built envelope: to the writer's channel (or written at once
// when there is none), or written on this thread.
void emit(std::string_view event, const nlohmann::json& envelope);
void emit_sync(std::string_view event, const nlohmann::json& envelope);

// The steps shared by every emitter.
void emit_event(std::string_view name, EventType type, Delivery delivery, nlohmann::json payload,
                std::optional<std::string_view> serial);

template <EventKind K>
void emit_kind(PayloadOf<K> payload, std::optional<std::string_view> serial) {
  using T = EventTraits<K>;
  emit_event(T::name, T::type, T::delivery, nlohmann::json(payload), serial);
}

// ---- emitters ---------------------------------------------------------------------

using Serial = std::optional<std::string_view>;

inline void emit_sdk_init(Serial serial) { emit_kind<EventKind::SdkInit>({}, serial); }
inline void emit_connect_open(Serial serial) { emit_kind<EventKind::ConnectOpen>({}, serial); }
inline void emit_connect_close(DisconnectKind reason, Serial serial) {
  emit_kind<EventKind::ConnectClose>({reason}, serial);
}
inline void emit_params_update(std::string param_key, Serial serial) {
  emit_kind<EventKind::ParamsUpdate>({std::move(param_key)}, serial);
}
inline void emit_handshake_fail(std::string reason, Serial serial) {
  emit_kind<EventKind::HandshakeFail>({std::move(reason)}, serial);
}
inline void emit_mtbf_report(MtbfReport report, Serial serial) {
  emit_kind<EventKind::MtbfReport>(std::move(report), serial);
}
inline void emit_ik_calibration(IkCalibration data, Serial serial) {
  emit_kind<EventKind::IkCalibration>(std::move(data), serial);
}
inline void emit_device_selftest(DeviceSelftest event, Serial serial) {
  emit_kind<EventKind::DeviceSelftest>(std::move(event), serial);
}
inline void emit_recording_stop(std::uint64_t duration_ms, Serial serial) {
  emit_kind<EventKind::RecordingStop>({duration_ms}, serial);
}

// ---- handshake failures -------------------------------------------------------------

// The reason a failed connect is reported with: the error's display text,
// with every serial number it lists replaced by its SHA-256 digest.
std::string handshake_reason(const SdkError& error);

// Reports a failed connect (any error but DeviceNotFound) and hands the
// result back unchanged.
void report_handshake_error(const SdkError& error);

template <class T>
kivo::Result<T, SdkError> report_handshake_failure(kivo::Result<T, SdkError> result) {
  if (!result) report_handshake_error(result.error());
  return result;
}

}  // namespace kivo_sdk::telemetry
