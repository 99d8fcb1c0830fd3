/*
 * Reports when a device connects and disconnects, working through the shared context registry.
 * report_connect stores the context before it emits, because an event sent with a serial takes its
 * device fields from that registry. report_disconnect marks the context closed first, which
 * decides whether this call is the one to report, and then sends any MTBF report ahead of the
 * close event.
 */
#include "kivo_sdk/telemetry/connection.hpp"

#include <mutex>
#include <span>

#include "kivo_formats/digest/sha256.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/telemetry/context.hpp"
#include "kivo_sdk/telemetry/device_source.hpp"
#include "kivo_sdk/telemetry/mtbf.hpp"

namespace kivo_sdk::telemetry {

namespace {

// Serialises disconnect reports; taken before the context registry and the
// MTBF registry, and held across the emissions.
std::mutex& disconnect_report_lock() {
  static auto* m = new std::mutex;  // reports may come from threads that outlive static destruction
  return *m;
}

}  // namespace

// The fourth character decides: "ABCJ01" is left and "ABCK01" is right. A shorter serial or
// another letter gives an empty side, which report_connect warns about.
std::string side_from_serial(std::string_view serial) {
  if (serial.size() < 4) return {};
  if (serial[3] == 'J') return "left";
  if (serial[3] == 'K') return "right";
  return {};
}

std::string serial_digest(std::string_view serial) {
  return kivo_formats::digest::sha256_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size()));
}

void report_connect(std::string_view name, std::string_view serial, std::uint8_t device_type, std::string side,
                    std::string firmware, std::optional<std::uint8_t> device_mode) {
  if (device_type == 0 || side.empty() || firmware.empty()) {
    KIVO_WARN(kConnectionTarget,
              "Telemetry: 设备 '{}' 的连接上下文不完整 (device_type={}, device_side='{}', firmware_version='{}')，"
              "connect_open 将缺少这些公共字段",
              name, device_type, side, firmware);
  }
  context::ConnectionContext ctx;
  ctx.device_type = device_type;
  ctx.device_side = std::move(side);
  // The context holds just the digest, while the registry key is the plain serial, so later
  // lookups must pass the plain one.
  ctx.sn = serial_digest(serial);
  ctx.firmware_version = std::move(firmware);
  ctx.device_mode = device_mode;
  ctx.connection_number = context::next_connection_number();
  ctx.closed = false;
  // Replaces the entry of an earlier connection with the same serial, and its cleared closed flag
  // lets the next disconnect be reported.
  context::insert(std::string(serial), std::move(ctx));
  emit_connect_open(serial);
}

CloseReport report_disconnect(std::string_view serial, DisconnectKind kind) {
  std::lock_guard held(disconnect_report_lock());
  CloseReport out;
  // An unknown serial or a repeated disconnect stops here and returns a report with nothing filled
  // in.
  if (!context::close(serial)) return out;
  if (auto state = mtbf::take(serial)) {
    auto report = mtbf::closing_report(*state);
    if (report && reporting_enabled()) {
      // The result carries the MTBF report only if it was also emitted. The move comes last
      // because the emission still reads it.
      emit_mtbf_report(*report, serial);
      out.mtbf = std::move(report);
    }
  }
  emit_connect_close(kind, serial);
  out.closed = true;
  return out;
}

}  // namespace kivo_sdk::telemetry
