// kivo-clientctl: scan for devices, or connect to one and read, write,
// subscribe or execute a resource. Values are shown and given as JSON text
// in the shape of the resource's schema.
//
//   kivo-clientctl scan
//   kivo-clientctl connect TARGET info | get PATH | set PATH JSON | sub PATH [--count N] | exec NAME
//
// TARGET is a UDP address "host:port", a serial port path "/dev/...", a Zenoh
// device "zenoh://SN" (found through scouting), or a serial number found by a
// scan (USB, UDP or Zenoh). Errors are printed as their texts and end the
// program with status 1; a value that does not fit the resource's schema is
// the client's serialize error, with the codec's detail on a second line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_client/manager/client_manager.hpp"
#include "kivo_core/codec/by_schema.hpp"
#include "stream_end.hpp"

namespace {

using namespace kivo_client;
namespace codec = kivo_core::codec;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int usage() {
  return fail(
      "usage: kivo-clientctl scan\n"
      "       kivo-clientctl connect TARGET info|get PATH|set PATH JSON|sub PATH [--count N]|exec NAME\n"
      "TARGET: host:port | /dev/PORT | zenoh://SN | SN");
}

std::string hex_json(std::span<const std::uint8_t> bytes) {
  std::string hex;
  for (auto b : bytes) hex += fmt::format("{:02x}", b);
  return nlohmann::json{{"hex", hex}}.dump();
}

// The value as JSON text of its schema; {"hex": ...} when the schema has no type.
std::string to_json_text(const CapabilityEntry& entry, std::span<const std::uint8_t> bytes) {
  auto json = codec::bytes_to_json_text(entry.schema_id, entry.data_format, bytes);
  return json ? std::move(json).value() : hex_json(bytes);
}

// The value's bytes in the resource's data format. A value that is not of
// the schema's type: the serialize error's text, then the codec's detail.
kivo::Result<std::vector<std::uint8_t>, std::string> from_json_text(const CapabilityEntry& entry,
                                                                    const std::string& text) {
  auto bytes = codec::json_text_to_bytes(entry.schema_id, entry.data_format, text);
  if (bytes) return std::move(bytes).value();
  if (bytes.error().kind == codec::SchemaCodecError::Kind::NoType) {
    return kivo::err(fmt::format("schema 0x{:04X} has no value type", entry.schema_id));
  }
  return kivo::err(ClientError(client_error::SerializeError{}).to_string() + "\n" + bytes.error().text);
}

std::string kind_text(TransportKind k) {
  switch (k) {
    case TransportKind::Usb: return "usb";
    case TransportKind::Udp: return "udp";
    case TransportKind::Zenoh: return "zenoh";
    case TransportKind::NativeHand: return "native-hand";
  }
  return "unknown";
}

int scan() {
  for (const auto& d : ClientManager::global().scan()) {
    nlohmann::json j{{"serial_number", d.serial_number}, {"address", d.address},
                     {"transport", kind_text(d.transport)}, {"model", d.model}};
    if (d.local_ip) j["local_ip"] = *d.local_ip;
    std::printf("%s\n", j.dump().c_str());
  }
  return 0;
}

bool same_serial(const std::string& a, const std::string& b) {
  return replace_dots_with_underscores(a) == replace_dots_with_underscores(b);
}

kivo::Result<SharedDevice, ClientError> connect(const std::string& target) {
  auto& manager = ClientManager::global();
  constexpr std::string_view kZenohScheme = "zenoh://";
  if (target.starts_with(kZenohScheme)) return manager.connect_zenoh_sn("cli", target.substr(kZenohScheme.size()));
  if (target.starts_with("/dev/")) {
    return manager.connect_discovered("cli", target, DiscoveredDevice::usb(target, std::nullopt));
  }
  if (target.find(':') != std::string::npos) return manager.connect_address("cli", target);
  for (const auto& d : discovery::scan()) {
    if (d.serial_number && same_serial(*d.serial_number, target)) return manager.connect_discovered("cli", target, d);
  }
  // The manager's own Zenoh scan reads the serial numbers from the devices.
  for (const auto& d : discovery::scan_zenoh_guarded()) {
    if (d.transport == TransportKind::Zenoh && same_serial(d.serial_number, target)) {
      return manager.connect_zenoh("cli", target, d.address, AttachMode::Probe, std::nullopt, false);
    }
  }
  return kivo::err(ClientError(client_error::Protocol{fmt::format("Device '{}' not found", target)}));
}

int run(const SharedDevice& dev, const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  if (cmd == "info") {
    nlohmann::json j{{"name", dev->name()}, {"serial_number", dev->serial_number()},
                     {"resources", dev->resources().size()}};
    if (auto info = dev->device_info()) {
      j["firmware_version"] = info->firmware_version;
      j["model"] = info->model;
      j["protocol"] = info->protocol;
    }
    std::printf("%s\n", j.dump().c_str());
    return 0;
  }
  if (args.size() < 2) return usage();
  const std::string& path = args[1];
  auto entry = dev->lookup_resource(path);
  if (cmd == "get") {
    auto v = dev->get(path);
    if (!v) return fail(v.error().to_string());
    std::printf("%s\n", to_json_text(*entry, *v).c_str());
    return 0;
  }
  if (cmd == "set" || cmd == "exec") {
    std::vector<std::uint8_t> bytes;
    if (cmd == "set") {
      if (args.size() < 3) return usage();
      if (!entry) return fail(ClientError(client_error::PathNotFound{path}).to_string());
      auto encoded = from_json_text(*entry, args[2]);
      if (!encoded) return fail(encoded.error());
      bytes = std::move(encoded).value();
    }
    auto r = dev->set(path, bytes);
    if (!r) return fail(r.error().to_string());
    return 0;
  }
  if (cmd == "sub") {
    long count = 1;
    if (args.size() >= 4 && args[2] == "--count") count = std::strtol(args[3].c_str(), nullptr, 10);
    auto stream = dev->subscribe_raw(path);
    if (!stream) return fail(stream.error().to_string());
    const auto alive_watch = clientctl::AliveWatch::start(dev, "cli");
    for (long i = 0; i < count;) {
      auto m = stream->receiver().blocking_recv();
      if (!m) {
        if (m.error().is_lagged()) continue;
        return fail(clientctl::end_text(*stream));
      }
      std::printf("%s\n", to_json_text(*entry, **m).c_str());
      std::fflush(stdout);
      ++i;
    }
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "scan") return scan();
  if (args[0] != "connect" || args.size() < 3) return usage();
  auto dev = connect(args[1]);
  if (!dev) return fail(dev.error().to_string());
  const int rc = run(*dev, std::vector<std::string>(args.begin() + 2, args.end()));
  (void)ClientManager::global().disconnect("cli", DisconnectReason::UserInitiated);
  return rc;
}
