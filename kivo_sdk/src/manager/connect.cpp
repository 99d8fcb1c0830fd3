// Connect: the preparation, the dispatch on the target and the fallbacks from
// a direct connection to Zenoh.
#include <fmt/format.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/telemetry/events.hpp"
#include "socket_address.hpp"

namespace kivo_sdk::manager {

namespace {

SdkError refuse(std::string text) { return SdkError::UnsupportedOperation{std::move(text)}; }

SdkError converted(ClientError e) { return SdkError::from_client_error(std::move(e)); }

}  // namespace

// The work is done in connect_attempt, which returns early from many places. Wrapping the whole
// call hands its result, good or bad, to telemetry once, so a new early return in there needs no
// reporting of its own.
kivo::Result<SdkManager::DevicePtr, SdkError> SdkManager::connect(ConnectTarget target, const std::string& alias,
                                                                  std::optional<ConnectOptions> given) {
  return telemetry::report_handshake_failure(connect_attempt(std::move(target), alias, std::move(given)));
}

kivo::Result<SdkManager::DevicePtr, SdkError> SdkManager::connect_attempt(ConnectTarget target,
                                                                          const std::string& alias,
                                                                          std::optional<ConnectOptions> given) {
  // The alias is checked first, so a refused name changes nothing: no lease is set and no scan
  // runs.
  KIVO_TRY(validate_device_name(alias));
  const ConnectOptions options = given.value_or(ConnectOptions{});
  const auto client_opts = KIVO_TRY(client_options(options).map_err(converted));
  // The lease is set before the target is looked at, so it changes even when the connect is
  // refused further down, for example for an attach-only native hand.
  services_.client->set_zenoh_lease_ms(options.zenoh_lease_ms());
  if (!services_.hub) return kivo::err(SdkError::Internal{"no subscription hub"});

  if (auto* hand = std::get_if<NativeHandTarget>(&target.v)) {
    if (options.attach_only) return kivo::err(refuse("attach-only connections are unavailable for native USB targets"));
    return connect_native_hand(alias, std::move(*hand), options);
  }
  if (auto* sn = std::get_if<ConnectTarget::SerialNumber>(&target.v)) {
    return connect_serial(sn->value, alias, options, client_opts);
  }
  if (auto* address = std::get_if<ConnectTarget::Address>(&target.v)) {
    return connect_address(address->value, alias, options, client_opts);
  }
  // std::get relies on the three other alternatives having returned above. A new kind of target
  // needs its own branch before this line, or std::get throws std::bad_variant_access.
  return connect_side(std::get<Handedness>(target.v), alias, options, client_opts);
}

// Common last step of the connects that go through services_.client: an open error is converted
// and returned, and only an opened device reaches register_device. The connects in this file pass
// through_bridge as true only after connect_zenoh_sn; those that used connect_zenoh leave it at
// its default.
kivo::Result<SdkManager::DevicePtr, SdkError> SdkManager::registered(kivo::Result<SharedDevice, ClientError> opened,
                                                                     const std::string& alias,
                                                                     const ConnectOptions& options, bool attach,
                                                                     bool through_bridge) {
  auto device = KIVO_TRY(std::move(opened).map_err(converted));
  return register_device(alias, std::move(device), options.share_over_zenoh, attach, through_bridge);
}

kivo::Result<SdkManager::DevicePtr, SdkError> SdkManager::connect_zenoh_address(const std::string& sn,
                                                                                const std::string& alias,
                                                                                const ConnectOptions& options) {
  auto opened = services_.client->connect_zenoh(alias, sn, "zenoh://" + zenoh_key(sn), zenoh_role::kClientAttach,
                                                options.client_option_text, options.share_over_zenoh);
  return registered(std::move(opened), alias, options, true);
}

kivo::Result<SdkManager::DevicePtr, SdkError> SdkManager::connect_direct(
    const ScanRecord& entry, const std::string& alias, const ConnectOptions& options,
    const kivo_client::device::ConnectOptions& client_opts, const std::string& fallback_line) {
  auto direct =
      services_.client->connect_discovered(alias, entry.to_discovered(), client_opts, options.client_option_text,
                                           options.effective_role(), options.share_over_zenoh);
  if (direct.ok()) return registered(std::move(direct), alias, options, options.attach_only);
  // The Zenoh fallback belongs to shared connections only; without sharing the direct error is
  // final.
  if (!options.share_over_zenoh) return kivo::err(converted(std::move(direct).error()));
  KIVO_INFO(kLogTarget, "{}", fallback_line);
  auto zenoh = services_.client->connect_zenoh_sn(alias, zenoh_key(entry.serial_number.value_or("")));
  if (zenoh.ok()) return registered(std::move(zenoh), alias, options, options.attach_only, true);
  // When both ways fail, the direct error is returned and the Zenoh one is dropped, so the caller
  // learns why the first link failed. This needs direct to be still intact here; the move further
  // up happens only on a path that returns.
  return kivo::err(converted(std::move(direct).error()));
}

kivo::Result<SdkManager::DevicePtr, SdkError> SdkManager::connect_serial(
    const std::string& sn, const std::string& alias, const ConnectOptions& options,
    const kivo_client::device::ConnectOptions& client_opts) {
  const std::string key = zenoh_key(sn);
  // A cached entry is used without a new scan, so it can describe where the device was at an
  // earlier scan. Only a miss pays for scanning.
  auto entry = find_discovered_serial(sn);
  if (!entry) {
    std::vector<ScanRecord> fresh;
    for (const auto& d : services_.client->discovery_scan()) fresh.push_back(ScanRecord::from(d));
    auto hands = list_native_hands();
    if (hands.ok()) {
      for (auto& h : hands.value()) fresh.push_back(std::move(h));
    } else {
      // A failed hand scan is not fatal: the devices that discovery found are still cached and
      // searched.
      KIVO_WARN(kLogTarget, "native hand scan failed during serial-number fallback: {}", hands.error().to_string());
    }
    // The cache gets a copy because fresh is still searched below. The whole scan is stored, not
    // just the match, so later lookups by serial or address can use it.
    replace_discovered(fresh);
    for (const auto& r : fresh) {
      if (r.serial_number == sn) {
        entry = r;
        break;
      }
    }
  }
  if (entry) {
    // Being on USB is not enough: the address must also carry the hand prefix and a serial after
    // it. Other USB entries go on to the direct connect.
    if (entry->transport == TransportKind::Usb && usb_target_serial(entry->address)) {
      if (options.attach_only) {
        return kivo::err(refuse("attach-only connections require an existing shared Zenoh session"));
      }
      return connect_native_hand(alias, NativeHandTarget{sn, true}, options);
    }
    // Attach-only must not open the device's own link, so an entry found on another transport is
    // reached through its Zenoh key instead. An entry already on Zenoh goes through
    // connect_direct.
    if (options.attach_only && entry->transport != TransportKind::Zenoh) {
      return connect_zenoh_address(sn, alias, options);
    }
    return connect_direct(*entry, alias, options, client_opts,
                          fmt::format("Direct connect failed for '{}', trying Zenoh (sn: {})...", sn, key));
  }
  // The scan missed the device, but it may still answer on Zenoh under its key. Attach-only tries
  // this even when sharing is off.
  if (options.share_over_zenoh || options.attach_only) {
    KIVO_INFO(kLogTarget, "Device '{}' not found via scan, trying Zenoh (sn: {})...", sn, key);
    if (options.attach_only) return connect_zenoh_address(sn, alias, options);
    auto zenoh = services_.client->connect_zenoh_sn(alias, key);
    // The Zenoh error is replaced by DeviceNotFound, the same answer an unshared connect gets
    // after an empty scan.
    if (!zenoh.ok()) return kivo::err(SdkError::DeviceNotFound{});
    return registered(std::move(zenoh), alias, options, false, true);
  }
  return kivo::err(SdkError::DeviceNotFound{});
}

kivo::Result<SdkManager::DevicePtr, SdkError> SdkManager::connect_address(
    const std::string& t, const std::string& alias, const ConnectOptions& options,
    const kivo_client::device::ConnectOptions& client_opts) {
  // USB hand targets are taken out before the checks below, which would otherwise judge them as an
  // IP or a path.
  if (auto sn = usb_target_serial(t)) {
    if (options.attach_only) {
      return kivo::err(refuse("attach-only connections require a shared Zenoh device target"));
    }
    return connect_native_hand(alias, NativeHandTarget{*sn, true}, options);
  }
  const std::string h = strip_ipv6_brackets(t);
  // A bare address: the text is the IP itself or the IP in brackets (a
  // bracketed IPv6 address followed by a port has its port).
  const bool bare = t == h || t == "[" + h + "]";
  if (const auto family = parse_ip(h); family && bare) {
    // An IPv6 address needs its brackets back so that the port can be told from the last group:
    // "::1" is shown as "[::1]:7447".
    const std::string example = *family == IpFamily::V4 ? fmt::format("{}:7447", h) : fmt::format("[{}]:7447", h);
    return kivo::err(
        refuse(fmt::format("connecting by address requires a port, e.g. \"{}\" — got \"{}\"", example, t)));
  }
  // From here on the text must look like host:port. "COM3" has no colon and "/dev/ttyUSB0" has a
  // slash, so both are refused; so is a host name given without a port.
  if (t.find(':') == std::string::npos || t.find('/') != std::string::npos) {
    return kivo::err(refuse("Direct USB path connection not yet supported. Use scan() + connect by SN."));
  }
  // Only this port leads to the Zenoh route, which needs the serial number that a scan recorded
  // for exactly this address text.
  if (socket_address_port(t) == kZenohDevicePort) {
    auto sn = lookup_discovered_address(t);
    if (!sn) {
      if (auto scanned = scan(); !scanned.ok()) {
        KIVO_WARN(kLogTarget, "Zenoh connect-by-address {}: scan fallback failed: {}", t, scanned.error().to_string());
      }
      // The second lookup runs even after a failed scan. If it finds nothing either, the target is
      // treated as a plain address below, unless attach-only was asked for.
      sn = lookup_discovered_address(t);
    }
    if (sn) {
      auto opened = services_.client->connect_zenoh(alias, *sn, t, options.effective_role(), options.client_option_text,
                                                    options.share_over_zenoh);
      return registered(std::move(opened), alias, options, options.attach_only);
    }
  }
  if (options.attach_only) return kivo::err(refuse("attach-only connections require a discovered shared Zenoh device"));
  return registered(services_.client->connect_address(alias, t, client_opts), alias, options, false);
}

kivo::Result<SdkManager::DevicePtr, SdkError> SdkManager::connect_side(
    Handedness side, const std::string& alias, const ConnectOptions& options,
    const kivo_client::device::ConnectOptions& client_opts) {
  const auto scanned = services_.client->discovery_scan();
  {
    std::vector<ScanRecord> entries;
    for (const auto& d : scanned) entries.push_back(ScanRecord::from(d));
    // The cache receives everything the scan found, before the filter by side, so it is replaced
    // even when no hand of that side turns up.
    replace_discovered(std::move(entries));
  }
  std::vector<kivo_client::DiscoveredDevice> sided;
  for (const auto& d : scanned) {
    // An entry without a serial, or whose fourth character names no side, matches neither hand: an
    // empty optional never equals side.
    if (d.serial_number && serial_handedness(*d.serial_number) == side) sided.push_back(d);
  }
  const auto merged = kivo_client::discovery::merge_by_serial(std::move(sided));
  if (merged.empty()) return kivo::err(SdkError::DeviceNotFound{});
  // Counted after the merge by serial, so that one hand found over two transports does not pass
  // for two. With several left, the caller gets their serials and can connect by one of them.
  if (merged.size() > 1) {
    std::vector<std::string> sns;
    for (const auto& d : merged) sns.push_back(d.serial_number.value_or(""));
    return kivo::err(SdkError::AmbiguousHandedness{side, std::move(sns)});
  }
  const auto entry = ScanRecord::from(merged.front());
  const std::string sn = entry.serial_number.value_or("");
  if (options.attach_only) return connect_zenoh_address(sn, alias, options);
  return connect_direct(entry, alias, options, client_opts,
                        fmt::format("Direct connect failed for handedness {} (sn '{}'), trying Zenoh (sn: {})...", side,
                                    sn, zenoh_key(sn)));
}

// ---- the scan cache -------------------------------------------------------------------------

void SdkManager::replace_discovered(std::vector<ScanRecord> entries) {
  std::unique_lock l(discovered_lock_);
  // The old list moves into the parameter, which is destroyed after the lock is released, so
  // readers do not wait while it is freed.
  discovered_.swap(entries);
}

std::optional<ScanRecord> SdkManager::find_discovered_serial(const std::string& serial_number) const {
  std::shared_lock l(discovered_lock_);
  for (const auto& r : discovered_) {
    // Returns a copy, which stays valid when another thread replaces the list after the lock is
    // gone.
    if (r.serial_number == serial_number) return r;
  }
  return std::nullopt;
}

std::optional<std::string> SdkManager::lookup_discovered_address(const std::string& address) const {
  std::shared_lock l(discovered_lock_);
  for (const auto& r : discovered_) {
    // The first Zenoh entry with this exact text decides. If it has no serial the result is empty,
    // which the caller cannot tell from no match.
    if (r.transport == TransportKind::Zenoh && r.address == address) return r.serial_number;
  }
  return std::nullopt;
}

}  // namespace kivo_sdk::manager
