/*
 * Lists the USB serial ports and picks the tactile device's path by serial number. The scan fills
 * in missing serial numbers from sysfs, and the resolver then works on that list alone. A port
 * whose number stays unknown is still listed but cannot be resolved.
 */
#include "kivo_hand/transport/serial/serial_nodes.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kivo_core/text/trim.hpp"
#include "kivo_hand/transport/usb/usb_hand_transport.hpp"

namespace kivo_hand {
namespace {

// The trimmed text of a file; empty when it cannot be read.
std::string trimmed_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(kivo_core::text::trim_unicode_white_space(text));
}

}  // namespace

kivo::Result<std::vector<SerialPortInfo>, std::string> scan_serial_nodes(const std::filesystem::path& sysfs_root) {
  const auto tty_class = sysfs_root / "sys/class/tty";
  std::error_code ec;
  // With the error_code overload a failed check does not throw; it counts as a missing directory.
  if (!std::filesystem::exists(tty_class, ec)) {
    return kivo::err(std::string("/sys/class/tty is unavailable; cannot enumerate serial nodes"));
  }
  auto listed = kivo_client::discovery::list_serial_ports();
  if (!listed) return kivo::err(std::string("serial port enumeration failed"));
  std::vector<SerialPortInfo> ports;
  for (auto& port : *listed) {
    if (!port.usb) continue;
    if (!port.serial_number) {
      const auto node = tty_class / std::filesystem::path(port.path).filename();
      // The first non-empty file wins. For /dev/ttyACM0 the scan tries ttyACM0/device/serial, then
      // the directory above the one that the device link points to.
      for (const char* entry : {"device/serial", "device/../serial"}) {
        auto sn = trimmed_file(node / entry);
        if (!sn.empty()) {
          port.serial_number = std::move(sn);
          break;
        }
      }
    }
    ports.push_back(std::move(port));
  }
  return ports;
}

std::optional<std::string> resolve_tty_path(std::span<const SerialPortInfo> ports, std::string_view serial) {
  const auto wanted = kivo_core::text::trim_unicode_white_space(serial);
  // A blank serial number matches nothing, rather than standing for whichever device is there.
  if (wanted.empty()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& p : ports) {
    if (p.vendor_id == HandError::kVendorId && p.product_id == kTactileProductId && p.serial_number &&
        *p.serial_number == wanted) {
      paths.push_back(p.path);
    }
  }
  if (paths.empty()) return std::nullopt;
  // Sorting makes the choice independent of the enumeration order: of ttyACM1 and ttyACM0 the
  // latter is returned. A /dev/cu. path, the macOS call-out node, goes before the others.
  std::sort(paths.begin(), paths.end());
  const auto cu =
      std::find_if(paths.begin(), paths.end(), [](const std::string& p) { return p.starts_with("/dev/cu."); });
  return cu != paths.end() ? *cu : paths.front();
}

}  // namespace kivo_hand
