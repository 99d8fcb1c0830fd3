// Envelopes of the events and the reason a failed connect is reported with,
// in this process, where telemetry has not started.
#include "kivo_sdk/telemetry/events.hpp"

#include <gtest/gtest.h>

#include "kivo_formats/digest/sha256.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/telemetry/state.hpp"

namespace kivo_sdk::telemetry {
namespace {

using kivo::log::Level;
using nlohmann::json;

// Hashes the bytes with SHA-256 directly instead of calling the telemetry code, so the expected
// values do not depend on what is being tested.
std::string digest(std::string_view s) {
  return kivo_formats::digest::sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// nlohmann::json keeps object members sorted by key, so the result can be compared with a list
// written in alphabetical order.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(TelemetryEnvelope, PayloadOnlyForNonEmptyObjects) {
  // The expected envelopes rely on there being no application context in this process; with one,
  // further keys could appear.
  ASSERT_EQ(AppContext::current(), nullptr);
  const json none = build_envelope(EventType::Behavior, NoPayload{}, nullptr);
  EXPECT_FALSE(none.contains("payload"));
  EXPECT_EQ(none["event_type"], "behavior");

  // Indexing the temporary envelope is fine because dump() makes its own string before the
  // temporary goes away.
  EXPECT_EQ(build_envelope(EventType::Behavior, ConnectClose{DisconnectKind::Timeout}, nullptr)["payload"].dump(),
            R"({"reason":"timeout"})");
  for (auto [kind, text] : {std::pair{DisconnectKind::Active, "active"}, std::pair{DisconnectKind::Error, "error"}})
    EXPECT_EQ(build_envelope(EventType::Behavior, ConnectClose{kind}, nullptr)["payload"]["reason"], text);

  // An absent time is sent as null and not left out, so the payload has the same six keys whether
  // or not the clock was synced.
  const json selftest = build_envelope(EventType::Status, DeviceSelftest{7, 3, 12, std::nullopt, 64, true}, nullptr);
  EXPECT_EQ(selftest["event_type"], "status");
  EXPECT_EQ(selftest["payload"].dump(),
            R"({"active_min":12,"data_len":64,"event_id":7,"important":true,"node_id":3,"occurred_at_ms":null})");
  // The fields are given as codes, healthy seconds and active minutes, but the text has them in
  // key order.
  EXPECT_EQ(build_envelope(EventType::Error, MtbfReport{{"11-01-0002"}, 30, 2}, nullptr)["payload"].dump(),
            R"({"active_min":2,"error_codes":["11-01-0002"],"healthy_sec":30})");
  // The calibration data event: both references and every pose's text, the
  // poses in byte order of their names ("Z" before "a").
  const json ik =
      build_envelope(EventType::Data,
                     IkCalibration{"p1", "c2", {{"pinch_index", "QQ=="}, {"Zed", "+/8="}, {"flat_open", ""}}}, nullptr);
  EXPECT_EQ(ik["event_type"], "data");
  EXPECT_EQ(ik["payload"].dump(),
            R"({"action_data":{"Zed":"+/8=","flat_open":"","pinch_index":"QQ=="},"calibration_ref":"c2",)"
            R"("profile_ref":"p1"})");
}

TEST(TelemetryEnvelope, SequenceNumbersAreDistinctAndIncreasing) {
  // The two envelopes are built in separate statements, which fixes their order. Each build takes
  // one number, whatever the payload, and peek_seq shows the next number without taking it.
  const auto a = build_envelope(EventType::Data, RecordingStop{5}, nullptr)["seq"].get<std::uint64_t>();
  const auto b = build_envelope(EventType::Data, RecordingStop{6}, nullptr)["seq"].get<std::uint64_t>();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(peek_seq(), b + 1);
}

TEST(TelemetryEnvelope, DeviceKeysFromTheConnectionContext) {
  struct Case {
    context::ConnectionContext ctx;
    std::vector<std::string> device_keys;
  };
  const std::string sn = digest("SN-1");
  // A key is left out when its value is unknown: an empty side or firmware version, or a type
  // without a name. Types 0 and 4 both lack one. The digest is present in all rows, and the device
  // mode does not become a key in any of them.
  const Case cases[] = {
      {{1, "left", sn, "1.2.3", 0}, {"device_side", "device_type", "firmware_version", "sn"}},
      {{3, "", sn, "", std::nullopt}, {"device_type", "sn"}},
      {{0, "", sn, "", 3}, {"sn"}},
      {{4, "right", sn, "", 0}, {"device_side", "sn"}},
  };
  for (const Case& c : cases) {
    json env = build_envelope(EventType::Behavior, NoPayload{}, &c.ctx);
    // These two keys are in every envelope here, whatever the device. Once they are erased, what
    // remains must be exactly the device keys, so an unexpected extra key fails as well.
    for (const char* k : {"event_type", "seq"}) env.erase(k);
    EXPECT_EQ(keys(env), c.device_keys);
    EXPECT_EQ(env["sn"], sn);
  }
  const context::ConnectionContext glove{1, "left", sn, "1.2.3", 0};
  const json env = build_envelope(EventType::Behavior, NoPayload{}, &glove);
  EXPECT_EQ(env["device_type"], "glove");
  EXPECT_EQ(env["device_side"], "left");
  EXPECT_EQ(env["firmware_version"], "1.2.3");
}

TEST(TelemetryEnvelope, WithoutTheApplicationContextOneWarningPerEvent) {
  // Both application fields are missing, yet the warning names them together and is written once
  // for the event, not once for each field.
  kivo::log::ScopedCapture cap(Level::Warn);
  const json env = build_envelope(EventType::Behavior, NoPayload{}, nullptr);
  EXPECT_FALSE(env.contains("plat_source"));
  EXPECT_FALSE(env.contains("software_version"));
  EXPECT_EQ(cap->count_containing(Level::Warn, "kivo_sdk::telemetry::context",
                                  "telemetry: AppContext 未定型，事件缺 plat_source / software_version"),
            1u);
}

TEST(TelemetryEmitters, BeforeStartUpNothingIsBuiltAndNoNumberTaken) {
  // Building an envelope takes a sequence number, so an unchanged next number shows that none of
  // the three calls got that far.
  const auto before = peek_seq();
  emit_sdk_init(std::nullopt);
  emit_params_update("a.b", std::string_view("SN"));
  (void)report_handshake_failure(kivo::Result<int, SdkError>(kivo::err(SdkError(SdkError::Disconnected{}))));
  EXPECT_EQ(peek_seq(), before);
}

TEST(HandshakeReason, SerialListsAreReplacedByTheirDigests) {
  // The serials sit in the error's own list here. The expected text is the same error built with
  // digests, so the wording around the serials must stay unchanged.
  const SdkError ambiguous = SdkError::AmbiguousHandedness{Handedness::Left, {"GL-0001", "GL-0002"}};
  const std::string reason = handshake_reason(ambiguous);
  EXPECT_EQ(
      reason,
      SdkError(SdkError::AmbiguousHandedness{Handedness::Left, {digest("GL-0001"), digest("GL-0002")}}).to_string());
  // Both serials begin with this text, so one search covers them.
  EXPECT_EQ(reason.find("GL-000"), std::string::npos);
  // Here the serials are part of a plain message. They are found as the comma-separated names
  // after "Available: ", and each is replaced by its own digest while the rest of the sentence
  // stays.
  const SdkError listed = SdkError::Internal{"Found 2 devices, please specify SN to connect. Available: A1, B2"};
  EXPECT_EQ(handshake_reason(listed),
            fmt::format("Internal error: Found 2 devices, please specify SN to connect. Available: {}, {}",
                        digest("A1"), digest("B2")));
  // An error without a serial list passes through with its usual text.
  const SdkError plain = SdkError::OperationTimeout{};
  EXPECT_EQ(handshake_reason(plain), plain.to_string());
}

}  // namespace
}  // namespace kivo_sdk::telemetry
