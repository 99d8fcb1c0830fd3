// The tty nodes of USB serial devices: the ports the device client lists
// (kivo_client::discovery::list_serial_ports, replaceable there for tests),
// with serial numbers the listing missed read from sysfs, and the node of
// one tactile glove by its serial number.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/discovery/discovery.hpp"
#include "kivo_core/result.hpp"

namespace kivo_hand {

using SerialPortInfo = kivo_client::discovery::SerialPortInfo;

// The USB serial ports. A port without a serial number takes the first
// non-empty trimmed text of device/serial, then device/../serial, below
// <sysfs_root>/sys/class/tty/<last component of its path>. Fails with a text
// when there is no sys/class/tty or the listing fails.
kivo::Result<std::vector<SerialPortInfo>, std::string> scan_serial_nodes(const std::filesystem::path& sysfs_root = "/");

// The node of the tactile glove (0483:5700) with exactly this serial number
// (trimmed; empty finds nothing): of the matching paths, sorted, the first
// starting "/dev/cu.", else the first.
std::optional<std::string> resolve_tty_path(std::span<const SerialPortInfo> ports, std::string_view serial);

}  // namespace kivo_hand
