// kivo-clientctl: scan for devices, or connect to one and list, read, write,
// subscribe or execute its resources. Values are shown and given as JSON text
// in the shape of the resource's schema.
//
//   kivo-clientctl scan
//   kivo-clientctl connect TARGET info | list | get PATH | set PATH JSON
//                                 | sub PATH [--count N] [--timeout SECONDS] | exec NAME
//
// TARGET is a UDP address "host:port", a serial port path (anything with a /), a Zenoh
// device "zenoh://SN" (found through scouting), or a serial number found by a
// scan (USB, UDP or Zenoh). Errors are printed as their texts and end the
// program with status 1 (a wrong command line: status 2); a value that does
// not fit the resource's schema is the client's serialize error, with the
// codec's detail on a second line. SIGINT or SIGTERM during `sub` cancels the
// stream and closes the session before the program ends (status 130); while
// connecting, it ends the program at once.
//
// A parameter PATH may be given dotted, as SDK users write it ("rate.imu_native"
// for the device's "rate/imu_native"). A topic the SDK computes from the
// device's own (hand_joint_angles, emf_poses, ...) is not the device's: the
// error says so and names what it is computed from.
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "kivo_client/manager/client_manager.hpp"
#include "kivo_core/codec/by_schema.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "stream_end.hpp"

namespace {

using namespace kivo_client;
namespace codec = kivo_core::codec;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

constexpr const char* kUsage =
    "usage: kivo-clientctl scan\n"
    "       kivo-clientctl connect TARGET COMMAND\n"
    "TARGET: HOST:PORT | PATH (a serial port; anything with '/') | zenoh://SN | SN (found by a scan)\n"
    "COMMAND:\n"
    "  info                       the device's name, serial number and firmware\n"
    "  list                       each resource: path, access, schema name\n"
    "  get PATH                   the value, as JSON text\n"
    "  set PATH JSON              writes the value given as JSON text\n"
    "                             (a parameter's PATH as a/b or a.b)\n"
    "  sub PATH [--count N] [--timeout SECONDS]\n"
    "                             prints N messages (default 1); with a timeout,\n"
    "                             fails when they have not come in time\n"
    "  exec NAME                  runs an action (writes the boolean true)\n"
    "scan prints one JSON line per device found, or \"no devices found\".\n"
    "Ctrl-C during sub cancels the stream and closes the session.\n";

int help() {
  std::fputs(kUsage, stdout);
  return 0;
}

// A wrong command line: what is wrong, then where to look.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "kivo-clientctl: %s (--help shows the usage)\n", what.c_str());
  return 2;
}

// SIGINT/SIGTERM: asks a running command to stop. While the connection is
// being made there is no session to close and nothing polls the flag, so the
// signal ends the program at once, as it would by default.
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_connecting = 0;
extern "C" void on_stop_signal(int sig) {
  if (g_connecting) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  g_stop = 1;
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
  const auto found = ClientManager::global().scan();
  if (found.empty()) {
    std::fprintf(stderr, "no devices found\n");
    return 0;
  }
  for (const auto& d : found) {
    nlohmann::json j{{"serial_number", d.serial_number},
                     {"address", d.address},
                     {"transport", kind_text(d.transport)},
                     {"model", d.model}};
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
  if (target.starts_with(kZenohScheme)) {
    // Scouting answers within its window; a device nobody announces is not
    // worth a query that waits out its whole time-out.
    const std::string sn = target.substr(kZenohScheme.size());
    for (const auto& d : discovery::scan_zenoh_guarded()) {
      if (d.transport == TransportKind::Zenoh && same_serial(d.serial_number, sn))
        return manager.connect_zenoh_sn("cli", sn);
    }
    return kivo::err(ClientError(client_error::Protocol{fmt::format("Device '{}' not found", target)}));
  }
  // Anything with a slash is a serial-port path (an emulator's link outside
  // /dev/ too), never a serial number to scan for.
  if (target.find('/') != std::string::npos) {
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

// An address with its port forgotten: not a serial number to scan for.
bool is_host_without_port(const std::string& target) {
  in_addr v4{};
  in6_addr v6{};
  return target == "localhost" || ::inet_pton(AF_INET, target.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, target.c_str(), &v6) == 1;
}

std::string access_text(std::uint8_t access) {
  static constexpr std::pair<std::uint8_t, const char*> kNames[] = {{kivo_core::access::kGet, "get"},
                                                                    {kivo_core::access::kSet, "set"},
                                                                    {kivo_core::access::kSubscribe, "sub"},
                                                                    {kivo_core::access::kPublish, "pub"},
                                                                    {kivo_core::access::kExecute, "exec"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((access & bit) != 0) out += (out.empty() ? "" : ",") + std::string(name);
  }
  return out.empty() ? "-" : out;
}

// The error of a path the device does not have. For a resource the SDK
// computes or keeps, a second line says that it is the SDK's, not the
// device's.
std::string not_found_text(const std::string& path) {
  std::string text = ClientError(client_error::PathNotFound{path}).to_string();
  const std::string wanted = kivo_sdk::device::device_form(path);
  const auto* spec =
      kivo_sdk::devices::find_virtual_resource_spec([&](const kivo_sdk::resource_table::VirtualResourceSpec& s) {
        return kivo_sdk::device::device_form(s.path) == wanted;
      });
  if (!spec) return text;
  if (spec->is_subscribable()) {
    text += fmt::format("\n'{}' is a computed topic: computed topics are served by the SDK, not the device", path);
    if (!spec->dependencies.empty())
      text += fmt::format(" (the SDK computes it from {})", fmt::join(spec->dependencies, ", "));
  } else {
    text += fmt::format("\n'{}' is a parameter the SDK keeps: the SDK serves it, not the device", path);
  }
  return text;
}

// The error of a failed call on `path`: a path the device does not have as
// not_found_text says it.
std::string error_text(const ClientError& e, const std::string& path) {
  return e.is<client_error::PathNotFound>() ? not_found_text(path) : e.to_string();
}

int list(const SharedDevice& dev) {
  for (const auto& e : dev->resources()) {
    // Schema ID 0 is a resource whose device declared no schema.
    const std::string schema =
        e.schema_id == 0 ? std::string("undeclared") : std::string(kivo_core::schema_type_name(e.schema_id));
    std::printf("%-32s %-22s %s\n", e.path.c_str(), access_text(e.access).c_str(), schema.c_str());
  }
  return 0;
}

int exec(const SharedDevice& dev, const std::string& name) {
  auto entry = dev->lookup_resource(name);
  if (!entry) return fail(not_found_text(name));
  if (!entry->can_exec()) {
    return fail(fmt::format("Access denied for '{}': resource does not support ACTION operation", name));
  }
  // An action's argument is the boolean true in the resource's data format.
  auto yes = codec::json_text_to_bytes(kivo_core::schema_id_of<bool>, entry->data_format, "true");
  auto r = dev->set(name, yes ? std::move(yes).value() : std::vector<std::uint8_t>{1});
  if (!r) return fail(r.error().to_string());
  return 0;
}

struct SubOptions {
  long count = 1;
  std::optional<std::chrono::milliseconds> timeout;
};

// sub's options; an error is the usage error's text.
kivo::Result<SubOptions, std::string> parse_sub_options(const std::vector<std::string>& args) {
  SubOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "--count" && a != "--timeout") return kivo::err(fmt::format("sub: unknown option '{}'", a));
    if (i + 1 >= args.size()) return kivo::err(fmt::format("sub: {} needs a value", a));
    const std::string& v = args[++i];
    char* end = nullptr;
    errno = 0;
    if (a == "--count") {
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || errno != 0 || n <= 0 || !std::isdigit(static_cast<unsigned char>(v[0]))) {
        return kivo::err(fmt::format("sub: --count {}: expected a positive integer", v));
      }
      o.count = n;
    } else {
      const double s = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(s) || s <= 0 || s > 1e6) {
        return kivo::err(fmt::format("sub: --timeout {}: expected a number of seconds above 0", v));
      }
      o.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(s * 1000)));
    }
  }
  return o;
}

int sub(const SharedDevice& dev, const std::string& path, const SubOptions& o) {
  auto stream = dev->subscribe_raw(path);
  if (!stream) return fail(error_text(stream.error(), path));
  auto entry = dev->lookup_resource(path);
  const auto alive_watch = clientctl::AliveWatch::start(dev, "cli");
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < o.count;) {
    // Waits in short steps to notice a signal or the time-out.
    if (g_stop) return 130;  // the stream is cancelled as it goes; main closes the session
    if (o.timeout && std::chrono::steady_clock::now() - start >= *o.timeout) {
      return fail(fmt::format("timed out after {} ms: {} of {} messages", o.timeout->count(), i, o.count));
    }
    auto m = stream->receiver().try_recv();
    if (!m) {
      using Kind = kivo::rt::broadcast::TryRecvError::Kind;
      if (m.error().kind == Kind::Empty) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (m.error().kind == Kind::Lagged) continue;
      return fail(clientctl::end_text(*stream, alive_watch.get()));
    }
    std::printf("%s\n", to_json_text(*entry, **m).c_str());
    std::fflush(stdout);
    ++i;
  }
  return 0;
}

// Runs one checked command on the connected device.
int run(const SharedDevice& dev, const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  if (cmd == "info") {
    nlohmann::json j{
        {"name", dev->name()}, {"serial_number", dev->serial_number()}, {"resources", dev->resources().size()}};
    if (auto info = dev->device_info()) {
      j["firmware_version"] = info->firmware_version;
      j["model"] = info->model;
      j["protocol"] = info->protocol;
    }
    std::printf("%s\n", j.dump().c_str());
    return 0;
  }
  if (cmd == "list") return list(dev);
  if (cmd == "get" || cmd == "set") {
    // A parameter's dotted path is the device's path with '/' for each '.'.
    const std::string path = kivo_sdk::device::device_form(args[1]);
    auto entry = dev->lookup_resource(path);
    if (!entry) return fail(not_found_text(args[1]));
    if (cmd == "get") {
      auto v = dev->get(path);
      if (!v) return fail(error_text(v.error(), args[1]));
      std::printf("%s\n", to_json_text(*entry, *v).c_str());
      return 0;
    }
    auto encoded = from_json_text(*entry, args[2]);
    if (!encoded) return fail(encoded.error());
    auto r = dev->set(path, encoded.value());
    if (!r) return fail(error_text(r.error(), args[1]));
    return 0;
  }
  const std::string& path = args[1];
  if (cmd == "exec") return exec(dev, path);
  // sub: the options were checked before connecting.
  return sub(dev, path, parse_sub_options({args.begin() + 2, args.end()}).value());
}

// The command line after the target, checked before any connection is made.
std::optional<std::string> check_command(const std::vector<std::string>& args) {
  if (args.empty()) return "connect: a command is missing (info, list, get, set, sub or exec)";
  struct Shape {
    const char* name;
    std::size_t operands;  // after the command's name
    const char* operand_names;
  };
  static constexpr Shape kShapes[] = {{"info", 0, ""},          {"list", 0, ""},     {"get", 1, " PATH"},
                                      {"set", 2, " PATH JSON"}, {"sub", 1, " PATH"}, {"exec", 1, " NAME"}};
  for (const auto& s : kShapes) {
    if (args[0] != s.name) continue;
    if (args.size() < 1 + s.operands) return fmt::format("{} needs{}", s.name, s.operand_names);
    if (args[0] == "sub") {
      auto o = parse_sub_options({args.begin() + 2, args.end()});
      if (!o) return o.error();
    } else if (args.size() > 1 + s.operands) {
      return fmt::format("{}: unexpected argument '{}'", s.name, args[1 + s.operands]);
    }
    return std::nullopt;
  }
  return fmt::format("unknown command '{}'", args[0]);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") return help();
  }
  if (args.empty()) return usage_error("a command is missing (scan or connect)");
  if (args[0] == "help") return help();
  if (args[0] == "scan") {
    if (args.size() > 1) return usage_error(fmt::format("scan: unexpected argument '{}'", args[1]));
    return scan();
  }
  if (args[0] != "connect") return usage_error(fmt::format("unknown command '{}'", args[0]));
  if (args.size() < 2) return usage_error("connect needs a TARGET");
  const std::vector<std::string> command(args.begin() + 2, args.end());
  if (auto wrong = check_command(command)) return usage_error(*wrong);
  if (is_host_without_port(args[1])) {
    return fail(fmt::format("Target '{}': the port is missing (give it as {}:PORT)", args[1], args[1]));
  }
  // A signal lets `sub` end its stream and the session instead of killing
  // the process with the session left open on the device.
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  g_connecting = 1;
  auto dev = connect(args[1]);
  g_connecting = 0;
  if (!dev) return fail(dev.error().to_string());
  const int rc = run(*dev, command);
  (void)ClientManager::global().disconnect("cli", DisconnectReason::UserInitiated);
  return rc;
}
