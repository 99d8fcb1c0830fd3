/*
 * Runs the USB, UDP and Zenoh scans side by side and folds their results into one list. The lists
 * are joined in the order USB, UDP, Zenoh, whichever scan ends first, and that order decides which
 * entry of a device is kept. Devices with a serial number are merged on it, while those without
 * one pass through unmerged.
 */
#include "kivo_client/discovery/discovery.hpp"

#include <thread>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client {
namespace {}  // namespace

namespace discovery {

// ---- merge and full scan ---------------------------------------------------------

std::vector<DiscoveredDevice> merge_by_serial(std::vector<DiscoveredDevice> devices) {
  std::vector<DiscoveredDevice> out;
  for (auto& d : devices) {
    if (!d.serial_number) {
      out.push_back(std::move(d));
      continue;
    }
    // Dots and underscores compare equal here, so a serial number A.1 from one scan matches the
    // key segment A_1 from the liveliness scan.
    const std::string key = replace_dots_with_underscores(*d.serial_number);
    DiscoveredDevice* dup = nullptr;
    for (auto& kept : out) {
      if (kept.serial_number && replace_dots_with_underscores(*kept.serial_number) == key) {
        dup = &kept;
        break;
      }
    }
    if (!dup) {
      out.push_back(std::move(d));
    } else if (dup->address.starts_with("zenoh://") && !d.address.starts_with("zenoh://")) {
      *dup = std::move(d);
    }
  }
  return out;
}

std::vector<DiscoveredDevice> scan() {
  struct Part {
    std::vector<DiscoveredDevice> list;
    bool ok = false;
  };
  auto run_part = [](Part& part, const char* line, std::vector<DiscoveredDevice> (*fn)()) {
    // The thread writes through a reference to the caller's Part, so list and ok may be read only
    // after the join. An exception that left the thread function would end the process; here it
    // just leaves ok false.
    return std::thread([&part, line, fn] {
      KIVO_DEBUG(log_target::kDiscovery, "{}", line);
      try {
        part.list = fn();
        part.ok = true;
      } catch (...) {
      }
    });
  };
  Part usb, udp;
  std::thread usb_thread = run_part(usb, "Scanning USB devices...", &scan_usb);
  std::thread udp_thread = run_part(udp, "Scanning UDP devices...", &scan_udp);

  // This scan uses the calling thread while the other two run, so the waits overlap instead of
  // adding up.
  auto zenoh = scan_zenoh_guarded_for_discovery();

  std::vector<DiscoveredDevice> all;
  usb_thread.join();
  if (usb.ok) {
    KIVO_DEBUG(log_target::kDiscovery, "Found {} USB devices", usb.list.size());
    for (auto& d : usb.list) all.push_back(std::move(d));
  }
  udp_thread.join();
  if (udp.ok) {
    KIVO_DEBUG(log_target::kDiscovery, "Found {} UDP devices", udp.list.size());
    for (auto& d : udp.list) all.push_back(std::move(d));
  }
  KIVO_DEBUG(log_target::kDiscovery, "Found {} Zenoh devices", zenoh.size());
  for (auto& d : zenoh) all.push_back(std::move(d));

  auto merged = merge_by_serial(std::move(all));
  for (const auto& d : merged) {
    const std::string sn = d.serial_number.value_or("unknown");
    switch (d.kind) {
      case TransportKind::Udp:
        if (d.local_ip) {
          KIVO_INFO(log_target::kDiscovery, "{} (ip: {}, via {})", sn, d.address, *d.local_ip);
        } else {
          KIVO_INFO(log_target::kDiscovery, "{} (ip: {})", sn, d.address);
        }
        break;
      case TransportKind::Zenoh:
        // An entry from zenoh_by_udp has the Zenoh kind but a network address, so the kind alone
        // does not settle what to print.
        if (d.address.starts_with("zenoh://")) {
          KIVO_INFO(log_target::kDiscovery, "  - {} (Zenoh: {})", sn, d.address);
        } else {
          KIVO_INFO(log_target::kDiscovery, "{} (ip: {})", sn, d.address);
        }
        break;
      default: KIVO_INFO(log_target::kDiscovery, "  - {} (USB: {})", sn, d.address); break;
    }
  }
  KIVO_DEBUG(log_target::kDiscovery, "discovery::scan UDP+USB count: {}", merged.size());
  return merged;
}

}  // namespace discovery
}  // namespace kivo_client
