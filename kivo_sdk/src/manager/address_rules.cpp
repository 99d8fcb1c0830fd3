/*
 * Text rules for device names, addresses and serial numbers. No function here keeps state between
 * calls, and the strings they return are copies, so a result stays valid after the text behind the
 * argument is gone.
 */
#include "kivo_sdk/manager/address_rules.hpp"

#include <algorithm>

namespace kivo_sdk::manager {

kivo::Result<kivo::Unit, SdkError> validate_device_name(std::string_view name) {
  const auto refuse = [&](std::string_view reason) {
    return kivo::err(SdkError::InvalidDeviceName{std::string(name), std::string(reason)});
  };
  if (name.empty()) return refuse("device name cannot be empty");
  if (name.find('/') != std::string_view::npos) return refuse("device name cannot contain '/' character");
  if (name.find('.') != std::string_view::npos) return refuse("device name cannot contain '.' character");
  return kivo::Unit{};
}

std::string strip_ipv6_brackets(std::string_view text) {
  const auto open = text.find('[');
  if (open == std::string_view::npos) return std::string(text);
  // The search starts after the '[', so "[::1]:7447" gives "::1"; text without a closing bracket
  // comes back whole.
  const auto close = text.find(']', open + 1);
  if (close == std::string_view::npos) return std::string(text);
  return std::string(text.substr(open + 1, close - open - 1));
}

std::optional<std::string> usb_target_serial(std::string_view address) {
  if (!address.starts_with(kUsbHandPrefix)) return std::nullopt;
  auto rest = address.substr(kUsbHandPrefix.size());
  // A bare prefix is no USB target, so a caller that gets a value has a non-empty serial.
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<Handedness> serial_handedness(std::string_view serial_number) {
  // The fourth character, counted in UTF-8 characters.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < serial_number.size(); ++i) {
    const auto c = static_cast<unsigned char>(serial_number[i]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    // For "ABCJ12", 'A' to 'C' only raise the count and 'J' is judged as the fourth character.
    if (++chars < 4) continue;
    if (c == 'J') return Handedness::Left;
    if (c == 'K') return Handedness::Right;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string zenoh_key(std::string_view serial_number) {
  std::string out(serial_number);
  // "AB.12" becomes "AB_12"; a serial without dots is unchanged.
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

}  // namespace kivo_sdk::manager
