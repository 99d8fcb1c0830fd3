/*
 * Gives flash log code raw reads and writes on a client device. Callers use dotted paths, which
 * are rewritten with slashes for the device, while a path that is not found is reported in the
 * caller's own spelling. The shared pointer keeps the device alive as long as this object.
 */
#include "kivo_sdk/flashlog/device_access.hpp"

#include <algorithm>
#include <utility>

#include "kivo_client/manager/client_device.hpp"

namespace kivo_sdk::flashlog {

namespace {

// Replaces each dot, so "a.b.c" becomes "a/b/c".
std::string device_form(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '.', '/');
  return out;
}

// PathNotFound is rebuilt from the dotted path; other client errors go through the general
// conversion.
SdkError sdk_error_of(std::string_view path, kivo_client::ClientError e) {
  if (e.is<kivo_client::ClientError::PathNotFound>()) return SdkError::PathNotFound{std::string(path)};
  return SdkError::from_client_error(std::move(e));
}

}  // namespace

ClientDeviceAccess::ClientDeviceAccess(std::shared_ptr<const kivo_client::ClientDevice> device)
    : device_(std::move(device)) {}

std::string ClientDeviceAccess::serial_number() const { return device_->serial_number(); }

kivo::Result<std::vector<std::uint8_t>, SdkError> ClientDeviceAccess::get_raw(std::string_view path) {
  return device_->get(device_form(path)).map_err([&](auto e) { return sdk_error_of(path, std::move(e)); });
}

kivo::Result<kivo::Unit, SdkError> ClientDeviceAccess::set_raw(std::string_view path,
                                                               std::span<const std::uint8_t> bytes) {
  // An error returns from here already converted; on success the value of the call is dropped.
  KIVO_TRY(device_->set(device_form(path), bytes).map_err([&](auto e) { return sdk_error_of(path, std::move(e)); }));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::flashlog
