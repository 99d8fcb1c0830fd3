/*
 * Collects what telemetry records about a new connection and reports it. The device mode is read
 * first, through the device's ordinary parameter access, and a failed read does not stop the
 * report.
 */
#include "kivo_sdk/device_telemetry/connection_context.hpp"

#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/telemetry/connection.hpp"

namespace kivo_sdk::device_telemetry {

namespace {

constexpr std::string_view kDeviceMode = "device_mode";

}  // namespace

std::optional<std::uint8_t> read_device_mode(const device::KivoDevice& device) {
  auto mode = device.get<kivo_core::schemas::u8>(kDeviceMode);
  if (mode) return *mode;
  // A device without this resource is logged at debug level; other failures, such as a lost link,
  // are warnings. Both give nullopt.
  if (const auto* missing = mode.error().get_if<SdkError::PathNotFound>()) {
    KIVO_DEBUG(telemetry::kConnectionTarget, "Telemetry: device_mode resource unavailable at '{}'", missing->message);
  } else {
    KIVO_WARN(telemetry::kConnectionTarget, "Telemetry: device_mode read failed: {}", mode.error().to_string());
  }
  return std::nullopt;
}

void build_connection_context(std::string_view name, const device::KivoDevice& device) {
  const auto mode = read_device_mode(device);
  const std::string& serial = device.client()->serial_number();
  const std::uint8_t type = device.device_class();
  // Device info may be absent; the connection is then reported with an empty firmware version.
  const auto info = device.device_info();
  telemetry::report_connect(name, serial, type, telemetry::side_from_serial(serial),
                            info ? info->firmware_version : std::string(), mode);
}

}  // namespace kivo_sdk::device_telemetry
