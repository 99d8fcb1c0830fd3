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
  const auto close = text.find(']', open + 1);
  if (close == std::string_view::npos) return std::string(text);
  return std::string(text.substr(open + 1, close - open - 1));
}

std::optional<std::string> usb_target_serial(std::string_view address) {
  if (!address.starts_with(kUsbHandPrefix)) return std::nullopt;
  auto rest = address.substr(kUsbHandPrefix.size());
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<Handedness> serial_handedness(std::string_view serial_number) {
  if (serial_number.size() < 4) return std::nullopt;
  if (serial_number[3] == 'J') return Handedness::Left;
  if (serial_number[3] == 'K') return Handedness::Right;
  return std::nullopt;
}

std::string zenoh_key(std::string_view serial_number) {
  std::string out(serial_number);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

}  // namespace kivo_sdk::manager
