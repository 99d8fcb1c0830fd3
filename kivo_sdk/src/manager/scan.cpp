// Scan over every transport: the device client's discovery and the
// first-generation hands on their own USB link.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/manager/native_hands.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"

namespace kivo_sdk::manager {

kivo::Result<std::vector<ScanRecord>, SdkError> SdkManager::list_native_hands() {
  auto listed = services_.hands->list_hands();
  if (!listed.ok()) return kivo::err(SdkError::Internal{fmt::format("kivo_hand::list_devices: {}", listed.error())});
  return native_hand_discovery_records(listed.value());
}

kivo::Result<std::vector<ScanRecord>, SdkError> SdkManager::scan() {
  // A failure of the client's scan ends the whole scan here, before replace_discovered runs.
  std::vector<ScanRecord> records = KIVO_TRY(services_.client->scan().map_err(SdkError::from_client_error));
  auto hands = list_native_hands();
  if (hands.ok()) {
    for (auto& h : hands.value()) records.push_back(std::move(h));
  } else {
    // A failed hand listing is only logged, so the client's devices are still returned.
    KIVO_WARN(kLogTarget, "native hand scan failed during aggregate scan: {}", hands.error().to_string());
  }
  // Runs before the empty check, so a scan that finds nothing is recorded too.
  replace_discovered(records);

  if (records.empty()) {
    KIVO_INFO(kLogTarget, "scan complete: no devices found");
    return records;
  }
  // The keys are views of the string literals scan_label returns, so they cannot dangle. The map
  // sorts them, so two UDP devices and one USB device give "Udp: 2, Usb: 1".
  std::map<std::string_view, std::size_t> counts;
  for (const auto& r : records) ++counts[scan_label(r)];
  std::vector<std::string> items;
  for (const auto& [label, n] : counts) items.push_back(fmt::format("{}: {}", label, n));
  KIVO_INFO(kLogTarget, "scan complete: {} device(s) total ({})", records.size(), fmt::join(items, ", "));
  return records;
}

}  // namespace kivo_sdk::manager
