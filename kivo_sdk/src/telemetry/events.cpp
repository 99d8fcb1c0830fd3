/*
 * Builds telemetry events and passes them on towards the queue. emit_event is the common route: it
 * looks up the device context, builds the envelope, and then emit or emit_sync merges in the
 * process-wide fields and delivers the record. Without a TelemetryState that has a queue
 * directory, nothing is delivered. Handshake errors take a detour through handshake_reason, which
 * swaps the device serials it finds in the error for digests.
 */
#include "kivo_sdk/telemetry/events.hpp"

#include <chrono>

#include "kivo_formats/digest/sha256.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/telemetry/identity.hpp"
#include "kivo_sdk/telemetry/process_state.hpp"
#include "kivo_sdk/telemetry/queue.hpp"

namespace kivo_sdk::telemetry {

namespace {

constexpr std::string_view kContextTarget = log_target::kTelemetryContextTarget;

std::atomic<std::uint64_t> g_seq{0};

std::string text_digest(std::string_view text) {
  return kivo_formats::digest::sha256_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string_view event_type_text(EventType type) {
  switch (type) {
    case EventType::Behavior: return "behavior";
    case EventType::Status: return "status";
    case EventType::Data: return "data";
    case EventType::Error: return "error";
  }
  // Reached only by a value outside the enumerators. Leaving default out of the switch lets the
  // compiler warn when a new enumerator has no case.
  return "behavior";
}

std::string_view disconnect_kind_text(DisconnectKind kind) {
  switch (kind) {
    case DisconnectKind::Active: return "active";
    case DisconnectKind::Timeout: return "timeout";
    case DisconnectKind::Error: return "error";
  }
  return "error";
}

// Gives an empty object, which build_envelope then leaves out of the envelope altogether.
void to_json(nlohmann::json& j, const NoPayload&) { j = nlohmann::json::object(); }
void to_json(nlohmann::json& j, const ConnectClose& p) { j = {{"reason", disconnect_kind_text(p.reason)}}; }
void to_json(nlohmann::json& j, const ParamsUpdate& p) { j = {{"param_key", p.param_key}}; }
void to_json(nlohmann::json& j, const HandshakeFail& p) { j = {{"reason", p.reason}}; }
void to_json(nlohmann::json& j, const MtbfReport& p) {
  j = {{"error_codes", p.error_codes}, {"healthy_sec", p.healthy_sec}, {"active_min", p.active_min}};
}
void to_json(nlohmann::json& j, const IkCalibration& p) {
  j = {{"profile_ref", p.profile_ref}, {"calibration_ref", p.calibration_ref}, {"action_data", p.action_data}};
}
void to_json(nlohmann::json& j, const DeviceSelftest& p) {
  j = {{"event_id", p.event_id},
       {"node_id", p.node_id},
       {"active_min", p.active_min},
       {"occurred_at_ms", p.occurred_at_ms ? nlohmann::json(*p.occurred_at_ms) : nlohmann::json(nullptr)},
       {"data_len", p.data_len},
       {"important", p.important}};
}
void to_json(nlohmann::json& j, const RecordingStop& p) { j = {{"duration_ms", p.duration_ms}}; }

std::uint64_t next_seq() { return g_seq.fetch_add(1, std::memory_order_relaxed); }
// Shows the number the next envelope would take without using it up. Another thread may still take
// it first.
std::uint64_t peek_seq() { return g_seq.load(std::memory_order_relaxed); }

nlohmann::json build_envelope(EventType type, nlohmann::json payload, const context::ConnectionContext* ctx) {
  nlohmann::json envelope = nlohmann::json::object();
  // Only a non-empty object becomes a payload; an array, a plain value or null is dropped without
  // an error.
  if (payload.is_object() && !payload.empty()) envelope["payload"] = std::move(payload);
  envelope["event_type"] = event_type_text(type);
  // The number is used up here, before delivery is certain, so an envelope that emit later drops
  // leaves a gap in the sequence.
  envelope["seq"] = next_seq();
  if (const AppContext* app = AppContext::current()) {
    envelope["plat_source"] = app->plat_source;
    envelope["software_version"] = app->software_version;
  } else {
    KIVO_WARN(kContextTarget, "telemetry: AppContext 未定型，事件缺 plat_source / software_version");
  }
  if (ctx != nullptr) {
    // Device fields that are unknown or empty are omitted, not sent as empty strings. The sn
    // digest is written whenever there is a context.
    if (auto name = context::device_type_name(ctx->device_type); !name.empty()) envelope["device_type"] = name;
    if (!ctx->device_side.empty()) envelope["device_side"] = ctx->device_side;
    envelope["sn"] = ctx->sn;
    if (!ctx->firmware_version.empty()) envelope["firmware_version"] = ctx->firmware_version;
  }
  return envelope;
}

CaptureEvent build_capture_event(const TelemetryState& state, std::string_view event, const nlohmann::json& envelope) {
  // Works on a copy in which the envelope has priority: each process-wide field below is added
  // only if its key is not there yet.
  nlohmann::json props = envelope.is_object() ? envelope : nlohmann::json::object();
  if (!props.contains("env")) props["env"] = state.environment;
  if (!props.contains("system")) props["system"] = "Ubuntu";
  if (const auto& hw = identity::hardware_model(); hw && !props.contains("hardware")) props["hardware"] = *hw;
  if (!props.contains("session_id")) props["session_id"] = state.session_id;
  CaptureEvent out;
  out.event = std::string(event);
  out.distinct_id = state.distinct_id;
  // Texts that are not UTF-8 are written with replacement characters rather
  // than failing the whole record.
  out.properties = props.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // This is the time the record is built. A device event that happened earlier carries its own
  // time in occurred_at_ms.
  out.timestamp = rfc3339_utc(std::chrono::system_clock::now());
  return out;
}

void emit(std::string_view event, const nlohmann::json& envelope) {
  const TelemetryState* state = TelemetryState::current();
  if (state == nullptr || !state->queue_dir) return;
  CaptureEvent record = build_capture_event(*state, event, envelope);
  // With a sender the record is handed over and the queue is not touched here; without one the
  // calling thread makes the queue call itself.
  if (state->sender) {
    (void)state->sender.send(std::move(record));
    return;
  }
  queue::write_event_sync(*state->queue_dir, std::move(record));
}

// Bypasses the sender even when there is one, so the queue call has been made on the calling
// thread by the time this returns.
void emit_sync(std::string_view event, const nlohmann::json& envelope) {
  const TelemetryState* state = TelemetryState::current();
  if (state == nullptr || !state->queue_dir) return;
  queue::write_event_sync(*state->queue_dir, build_capture_event(*state, event, envelope));
}

void emit_event(std::string_view name, EventType type, Delivery delivery, nlohmann::json payload,
                std::optional<std::string_view> serial) {
  // Tested before the envelope is built, so that events raised without telemetry state use up no
  // sequence numbers.
  if (TelemetryState::current() == nullptr) return;
  std::optional<context::ConnectionContext> ctx;
  if (serial) {
    // A serial with no registry entry does not stop the event; it goes out without device fields.
    ctx = context::device_context(*serial);
    // A known mode other than 0 or 3 suppresses the event. A context without a mode lets it
    // through.
    if (ctx && ctx->device_mode && *ctx->device_mode != 0 && *ctx->device_mode != 3) return;
  }
  const nlohmann::json envelope = build_envelope(type, std::move(payload), ctx ? &*ctx : nullptr);
  if (delivery == Delivery::Queued) emit(name, envelope);
  else emit_sync(name, envelope);
}

std::string handshake_reason(const SdkError& error) {
  // This error type exposes its serials as a list, so they are hashed in a copy before the text is
  // formed. For other errors just the text is available, and the serials are found by their
  // marker.
  if (const auto* ambiguous = error.get_if<SdkError::AmbiguousHandedness>()) {
    SdkError::AmbiguousHandedness hashed = *ambiguous;
    for (auto& sn : hashed.found_sns) sn = text_digest(sn);
    return SdkError(std::move(hashed)).to_string();
  }
  std::string text = error.to_string();
  constexpr std::string_view kList = "Available: ";
  const auto at = text.find(kList);
  if (at == std::string::npos) return text;
  const std::string list = text.substr(at + kList.size());
  std::string hashed;
  std::size_t start = 0;
  // Everything after the marker is treated as names separated by a comma and a space. For "A, B"
  // the first pass finds the comma at 1, hashes "A" and sets start to 3; the second finds no
  // comma, hashes "B" and ends the loop.
  for (;;) {
    const auto comma = list.find(", ", start);
    if (!hashed.empty()) hashed += ", ";
    hashed += text_digest(std::string_view(list).substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  // Cuts the plain names off but keeps the marker itself, so the message reads as before with
  // digests in their place.
  text.resize(at + kList.size());
  return text + hashed;
}

void report_handshake_error(const SdkError& error) {
  // A device that was simply not found produces no handshake event.
  if (error.is<SdkError::DeviceNotFound>()) return;
  if (TelemetryState::current() == nullptr) return;
  // No serial is passed, so the event carries no device fields.
  emit_handshake_fail(handshake_reason(error), std::nullopt);
}

}  // namespace kivo_sdk::telemetry
