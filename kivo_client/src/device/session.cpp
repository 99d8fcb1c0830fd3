/*
 * Turns the body of a discover response into a device info record, with its serial number, version
 * and address as text.
 */
#include "kivo_client/device/session.hpp"

#include <fmt/format.h>

#include "kivo_core/text/utf8.hpp"

namespace kivo_client::device {

DeviceInfo device_info_from(const kivo_core::proto::DiscoverRespBody& body) {
  DeviceInfo info;
  info.serial_number = kivo_core::text::utf8_lossy(body.serial_number);
  while (!info.serial_number.empty() && info.serial_number.back() == '\0') info.serial_number.pop_back();
  info.firmware_version = fmt::format("{}.{}.{}", body.fw_version.major, body.fw_version.minor, body.fw_version.patch);
  const auto& ip = body.ip;
  if (ip[0] != 0 || ip[1] != 0 || ip[2] != 0 || ip[3] != 0) {
    info.ip_address = fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  }
  info.model = body.model;
  info.port = body.port;
  return info;
}

}  // namespace kivo_client::device
