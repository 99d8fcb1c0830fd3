// kivo-zdevsim: a device reached over Zenoh, in a process of its own, driven
// line by line on stdin. Options and commands: kUsage below
// (`kivo-zdevsim --help`).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_core/status.hpp"
#include "kivo_devsim/profile.hpp"
#include "kivo_devsim/zenoh_device.hpp"

namespace zn = kivo::zenoh;

namespace {

// Written by hand, so a change to the option loop in main() or to the commands in run() has to be
// repeated here.
constexpr const char* kUsage =
    "usage: kivo-zdevsim --sn SN [--profile NAME|FILE|none] [--listen EP]... [--connect EP]...\n"
    "                    [--mode peer|router] [--scout] [--scout-iface IFACES]\n"
    "\n"
    "A device reached over Zenoh under the keys \"kivo/SN/...\". It answers the\n"
    "capability query \"kind=summary\" with the resources of its profile (default:\n"
    "example; names are looked up in the device emulator's profile folder) and\n"
    "their initial values; \"none\" starts it with no resources and no answer.\n"
    "Prints \"ready\" once its session is open and everything is declared, or\n"
    "\"error <text>\" and exits with 1; a mistake on the command line is told on\n"
    "standard error, with status 2. When standard input is a pipe or a file it\n"
    "reads commands and runs until \"quit\" or their end; otherwise (a terminal,\n"
    "/dev/null) it reads nothing and runs until SIGINT (Ctrl-C) or SIGTERM.\n"
    "\n"
    "Commands on stdin (a reply line follows each):\n"
    "  value PATH TEXT          the value a GET of PATH returns           -> ok\n"
    "  silent PATH              hold queries of PATH without an answer    -> ok\n"
    "  error PATH TEXT          answer queries of PATH with an error      -> ok\n"
    "  timeout-once PATH        answer the next query with \"Timeout\"      -> ok\n"
    "  clear PATH               normal answers again                      -> ok\n"
    "  time normal|silent|error | time short N | time long N | time refuse TEXT  -> ok\n"
    "  capability PARAMS HEX... replies of \"@capability?PARAMS\" (\"-\": none) -> ok\n"
    "  publish PATH TEXT        one sample on the resource key of PATH    -> ok\n"
    "  count PATH               \"count N\": queries received on PATH (\"@time_sync\" too)\n"
    "  get PATH                 \"value TEXT\" or \"none\": what SET stored\n"
    "  offset                   \"offset N\" or \"none\": the last applied time offset\n"
    "  quit                     closes the session, \"bye\", exit 0\n";

// The capability summary of a profile's resources (one entry per node that
// carries each), in the form the client reads; the device's key is `sn`.
std::string summary_of(const kivo_devsim::Profile& p, const std::string& sn) {
  namespace access = kivo_core::access;
  // Made an array explicitly: a default json is null, and a profile without resources would then
  // be listed as null instead of [].
  nlohmann::json resources = nlohmann::json::array();
  for (const auto& r : p.resources) {
    for (const auto& node : r.nodes) {
      // An empty node name means the resource sits directly under the device. A path "data" with
      // the nodes "" and "left" gives the entries "data" and "left/data"; with no nodes it gives
      // none.
      resources.push_back({{"path", node.empty() ? r.path : node + "/" + r.path},
                           {"schema_id", r.schema_id},
                           {"can_get", (r.access & access::kGet) != 0},
                           {"can_set", (r.access & access::kSet) != 0},
                           {"can_sub", (r.access & access::kSubscribe) != 0},
                           {"can_pub", (r.access & access::kPublish) != 0},
                           {"can_exec", (r.access & access::kExecute) != 0},
                           {"internal", r.internal},
                           {"serde_format", r.format == kivo_core::codec::DataFormat::Json      ? "json"
                                            : r.format == kivo_core::codec::DataFormat::LeBytes ? "le_bytes"
                                                                                                : "postcard"}});
    }
  }
  return nlohmann::json{
      {"device_id", p.device_type},
      {"firmware_version", fmt::format("{}.{}.{}", p.firmware.major, p.firmware.minor, p.firmware.patch)},
      {"serial_number", sn},
      {"uptime_s", 0},
      {"resources", std::move(resources)}}
      .dump();
}

// The profile's answers: the summary and every resource's initial value.
void serve_profile(kivo_devsim::ZenohDevice& d, const kivo_devsim::Profile& p) {
  const std::string summary = summary_of(p, d.sn());
  // The key has to equal the query's parameter string, which on_capability looks up as it stands.
  // The summary is sent as a single page.
  d.set_capability("kind=summary", {std::vector<std::uint8_t>(summary.begin(), summary.end())});
  for (const auto& r : p.resources) {
    // Builds the key the same way as summary_of. If the two differed, a client would read a path
    // in the summary and get "unknown path" when asking for it.
    for (const auto& node : r.nodes) d.set_value(node.empty() ? r.path : node + "/" + r.path, r.value);
  }
}

void say(const std::string& line) {
  // Written by length, so a stored value with zero bytes in it is not cut short. The flush matters
  // because stdout is block-buffered on a pipe, and a program waiting for the reply line would
  // otherwise hang.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string quote_list(const std::vector<std::string>& v) {
  std::string out = "[";
  // Gives the JSON5 array the configuration expects: a and b become ["a","b"], and an empty list
  // becomes [].
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ",\"" : "\"") + v[i] + "\"";
  return out + "]";
}

// A mistake on the command line: on standard error, with status 2.
int bad_usage(const std::string& what) {
  std::fprintf(stderr, "kivo-zdevsim: %s (--help lists the options)\n", what.c_str());
  return 2;
}

std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::optional<std::vector<std::uint8_t>> from_hex(const std::string& s) {
  // Two digits make a byte, so an odd count is refused up front. An empty string gives an empty
  // vector, which is a valid result and not a failure.
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    try {
      // stoul throws on a pair such as "zz"; the catch turns that into the same empty result as an
      // odd length.
      out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    } catch (...) {
      return std::nullopt;
    }
  }
  return out;
}

// The rest of the line after the first `n` words.
std::string rest(const std::string& line, int n) {
  std::size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    // Skips the spaces before a word, then finds the space that ends it. For "value led on now"
    // and n = 2, pos stops at 5 and then at 9, and "on now" is returned. Just one space is dropped
    // after the last word, so further ones belong to the text. A line that ends with the nth word
    // gives an empty string.
    pos = line.find_first_not_of(' ', pos);
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return {};
  }
  return line.substr(pos + 1);
}

std::string run(kivo_devsim::ZenohDevice& d, const std::string& line) {
  std::istringstream in(line);
  // Missing words stay empty instead of failing, so a command without its PATH acts on the empty
  // path. The stream is left just behind the second word, where "time" and "capability" read on.
  std::string cmd, a;
  in >> cmd >> a;
  using TB = kivo_devsim::ZenohDevice::TimeBehaviour;
  // The setters return nothing, so the comma operator runs one and then yields the reply. rest()
  // is used in place of >> so that TEXT keeps its inner spaces.
  if (cmd == "value") return d.set_value(a, text_bytes(rest(line, 2))), "ok";
  if (cmd == "silent") return d.set_silent(a), "ok";
  if (cmd == "error") return d.set_error(a, rest(line, 2)), "ok";
  if (cmd == "timeout-once") return d.set_timeout_once(a), "ok";
  if (cmd == "clear") return d.clear_behaviour(a), "ok";
  if (cmd == "time") {
    // Starts from the defaults each time, so a command replaces the whole behaviour: "time silent"
    // after "time refuse TEXT" also ends the refusal.
    TB b;
    std::size_t n = 0;
    if (a == "silent") b.probe = TB::Probe::Silent;
    else if (a == "error") b.probe = TB::Probe::Error;
    else if (a == "short" || a == "long") {
      if (!(in >> n)) return "error expected a length";
      b.probe = a == "short" ? TB::Probe::Short : TB::Probe::Normal;
      // This length is what alters the reply, as on_time_sync resizes to it for both words.
      // Neither word checks that N is really below or above the normal length.
      b.reply_len = n;
    } else if (a == "refuse") b.apply = rest(line, 2);
    else if (a != "normal") return "error unknown time behaviour";
    d.set_time_behaviour(b);
    return "ok";
  }
  if (cmd == "capability") {
    std::vector<std::vector<std::uint8_t>> pages;
    for (std::string h; in >> h;) {
      auto p = from_hex(h);
      // Returns before set_capability, so one bad word leaves the earlier pages in place.
      if (!p) return "error bad hex";
      pages.push_back(std::move(*p));
    }
    // "-" stands for empty parameters, because >> can never read an empty word. With no HEX words
    // the list is empty and such queries then get no reply.
    d.set_capability(a == "-" ? "" : a, std::move(pages));
    return "ok";
  }
  if (cmd == "publish") {
    auto r = d.publish(a, text_bytes(rest(line, 2)));
    return r.ok() ? "ok" : "error " + r.error().message;
  }
  if (cmd == "count") return "count " + std::to_string(d.queries(a));
  if (cmd == "get") {
    auto v = d.value(a);
    // The stored bytes go out as they are, so a value with a line break in it spreads over more
    // than one line.
    return v ? "value " + std::string(v->begin(), v->end()) : "none";
  }
  if (cmd == "offset") {
    auto o = d.applied_offset();
    return o ? "offset " + std::to_string(*o) : "none";
  }
  return "error unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  std::string sn, mode = "peer", scout_iface = "127.0.0.1", profile_name = "example";
  std::vector<std::string> listen, connect;
  bool scout = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--scout") {
      scout = true;
      continue;
    }
    // Each option maps to the variable it fills: a single one is overwritten when repeated, while
    // --listen and --connect collect their values. At most one of the two pointers is set, and
    // neither means an unknown option.
    std::string* single = arg == "--sn"            ? &sn
                          : arg == "--profile"     ? &profile_name
                          : arg == "--mode"        ? &mode
                          : arg == "--scout-iface" ? &scout_iface
                                                   : nullptr;
    std::vector<std::string>* many = arg == "--listen" ? &listen : arg == "--connect" ? &connect : nullptr;
    if (single == nullptr && many == nullptr) return bad_usage("unknown option '" + arg + "'");
    // Checked before argv[++i], which would otherwise step past the last argument. The next word
    // is taken whatever it looks like, even if it starts with "--".
    if (i + 1 >= argc) return bad_usage(arg + " needs a value");
    if (single != nullptr) *single = argv[++i];
    else many->push_back(argv[++i]);
  }
  if (sn.empty()) return bad_usage("--sn is required");
  // Commands come from a pipe or a file. A terminal is not read (a background
  // job would be stopped by it) and /dev/null has none: then SIGINT or SIGTERM
  // ends the run, taken by sigwait, so they are blocked before any thread starts.
  struct stat in_stat {};
  // /dev/null and terminals are character devices, so none of the three tests matches them. If
  // fstat fails, as with a closed stdin, no commands are read either.
  const bool commands = ::fstat(STDIN_FILENO, &in_stat) == 0 &&
                        (S_ISFIFO(in_stat.st_mode) || S_ISREG(in_stat.st_mode) || S_ISSOCK(in_stat.st_mode));
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask, so it has to be set before open() creates the session; a thread
  // with the signals unblocked could take one and end the process. With commands the signals keep
  // their default action and stop the program without close() or "bye".
  if (!commands) ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::optional<kivo_devsim::Profile> profile;
  if (profile_name != "none") {
    auto p = kivo_devsim::find_profile(profile_name);
    if (!p) {
      // From here on failures are told on stdout as "error ..." with status 1, since the program
      // that started this one waits there for "ready".
      say("error --profile " + profile_name + ": " + p.error());
      return 1;
    }
    profile = std::move(p).value();
  }
  zn::Config config;
  for (const auto& [k, v] :
       std::vector<std::pair<std::string, std::string>>{{"mode", "\"" + mode + "\""},
                                                        {"listen/endpoints", quote_list(listen)},
                                                        {"connect/endpoints", quote_list(connect)},
                                                        {"scouting/multicast/enabled", scout ? "true" : "false"},
                                                        {"scouting/multicast/interface", "\"" + scout_iface + "\""}}) {
    if (auto r = config.insert_json5(k, v); !r.ok()) {
      say("error " + k + ": " + r.error().message);
      return 1;
    }
  }
  auto device = kivo_devsim::ZenohDevice::open(std::move(config), sn);
  if (!device.ok()) {
    say("error " + device.error().message);
    return 1;
  }
  // Done before "ready", so whoever waits for that line finds the summary and the initial values
  // in place.
  if (profile) serve_profile(**device, *profile);
  say("ready");
  if (commands) {
    // The end of the input closes the device just as "quit" does. Blank lines are skipped without
    // a reply, so a driver must not wait for one.
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      if (line == "quit") break;
      say(run(**device, line));
    }
  } else {
    int sig = 0;
    ::sigwait(&stop_signals, &sig);
  }
  (*device)->close();
  // Comes after close(), so reading "bye" means the session has been shut down.
  say("bye");
  return 0;
}
