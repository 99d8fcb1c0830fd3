// Connect family: scan, connect, the connection options.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "connect/connect_options.hpp"
#include "device/handle.hpp"
#include "frame/block_on.hpp"
#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "frame/handle.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk_c.h"
#include "records/discovered.hpp"
#include "records/host_arrays.hpp"

namespace kivo_sdk_c {

namespace {

// The two values kivo_connect accepts in KivoConnectTarget.kind. It refuses all others up front,
// so its later choice can take anything but a serial number as an address.
constexpr std::uint8_t kTargetSerialNumber = 0;
constexpr std::uint8_t kTargetAddress = 1;

// A C bool read as its byte, so that a host that stored any other non-zero
// value gets "true" rather than undefined behaviour.
bool flag(const bool& field) noexcept {
  unsigned char byte = 0;
  std::memcpy(&byte, &field, 1);
  return byte != 0;
}

// Caps before narrowing, because the cast alone would wrap: 65536 would become 0, while here it
// becomes 65535.
std::uint16_t capped_u16(std::uint32_t v) noexcept {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535));
}

}  // namespace

kivo_sdk::manager::ConnectOptions sdk_connect_options(const KivoConnectOptions& c) {
  kivo_sdk::manager::ConnectOptions o;
  o.request_timeout_ms = capped_u16(c.request_timeout_ms);
  o.request_retries = capped_u16(c.request_retries);
  o.share_over_zenoh = flag(c.enable_bridge);
  // Switch and interval merge into one optional. The reset matters because a freshly built
  // ConnectOptions may already hold an interval, which would keep syncing on for a host that
  // turned it off.
  if (flag(c.auto_time_sync)) o.auto_time_sync_interval = c.auto_time_sync_interval_ms;
  else o.auto_time_sync_interval.reset();
  o.attach_only = false;
  return o;
}

}  // namespace kivo_sdk_c

using namespace kivo_sdk_c;

extern "C" {

void kivo_connect_options_default(KivoConnectOptions* out) noexcept {
  call_frame("kivo_connect_options_default", [&] {
    if (refuse_null("kivo_connect_options_default", {{out == nullptr, "NULL out parameter"}})) return;
    // Clears the whole record first, so padding and fields not assigned below hold zero and not
    // whatever the host's memory held.
    std::memset(out, 0, sizeof *out);
    out->request_timeout_ms = 1000;
    out->request_retries = 3;
    out->enable_bridge = true;
    out->auto_time_sync_interval_ms = 30000;
    out->auto_time_sync = true;
  });
}

int32_t kivo_connect(const KivoConnectTarget* target, const char* alias, const KivoConnectOptions* options,
                     KivoDevice** out_dev) noexcept {
  return call_frame("kivo_connect", [&]() -> int32_t {
    if (auto refused =
            refuse_null("kivo_connect", {{target == nullptr || out_dev == nullptr, "NULL target or out_dev"}}))
      return *refused;
    auto value = c_str_arg(target->value);
    if (!value) return value.error();
    // Checked after the value, so a target with both a bad text and a bad kind is reported for its
    // text.
    if (target->kind != kTargetSerialNumber && target->kind != kTargetAddress) {
      return fail(kErrInvalidArg,
                  fmt::format("kivo_connect: invalid KivoConnectTarget.kind = {} (expected 0=SN or 1=Addr)",
                              unsigned{target->kind}));
    }
    if (auto refused = refuse_null("kivo_connect", {{alias == nullptr, "alias_or_null must not be NULL"}}))
      return *refused;
    auto name = c_str_arg(alias);
    if (!name) return name.error();
    std::optional<kivo_sdk::manager::ConnectOptions> opts;
    // NULL options leave the optional empty, and the manager then applies its own choice; the
    // values of kivo_connect_options_default are not filled in here.
    if (options != nullptr) opts = sdk_connect_options(*options);
    auto sdk_target = target->kind == kTargetSerialNumber
                          ? kivo_sdk::manager::ConnectTarget::serial_number(std::string(*value))
                          : kivo_sdk::manager::ConnectTarget::address(std::string(*value));
    // Comes after the argument checks and right before the blocking call, so a bad argument is
    // reported as such even on a runtime thread.
    if (auto refused = refuse_on_runtime_thread("kivo_connect")) return *refused;
    auto device = kivo_sdk::manager::sdk_manager_global()->connect(std::move(sdk_target), std::string(*name), opts);
    // On failure the function returns before writing *out_dev, which keeps its old content. On
    // success the device moves into a new handle that the caller gives back with kivo_dev_release.
    if (!device) return report_sdk_error(device.error());
    *out_dev = box_handle<KivoDevice>(std::move(device).value());
    return kOk;
  });
}

int32_t kivo_scan(KivoDiscoveredDevice** out, size_t* out_count) noexcept {
  return call_frame("kivo_scan", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_scan", {{out == nullptr || out_count == nullptr, "NULL out parameter"}}))
      return *refused;
    if (auto refused = refuse_on_runtime_thread("kivo_scan")) return *refused;
    auto found = kivo_sdk::manager::sdk_manager_global()->scan();
    if (!found) return report_sdk_error(found.error());
    // The records are filled completely before the array and its count are handed out, so a failed
    // scan leaves both out parameters untouched.
    auto* array = host_array<KivoDiscoveredDevice>(found->size());
    for (std::size_t i = 0; i < found->size(); ++i) fill_discovered((*found)[i], array[i]);
    *out = array;
    *out_count = found->size();
    return kOk;
  });
}

void kivo_discovered_free(KivoDiscoveredDevice* array, size_t count) noexcept {
  call_frame("kivo_discovered_free", [&] {
    // The count serves only as a check for zero; the release itself needs just the pointer.
    if (array == nullptr || count == 0) return;
    free_host_array(array);
  });
}

}  // extern "C"
