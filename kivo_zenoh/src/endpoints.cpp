/*
 * Turns a configuration tree into checked settings and converts between endpoint texts and their
 * parts. read_settings picks the endpoint lists that apply to the session's mode; parse_endpoint
 * tests the protocol of each text before split_host_port and parse_port take the address apart.
 * The first bad endpoint ends the reading with its error, so a caller gets complete settings or
 * none. Absent keys and scalars of the wrong type take another way out: at() and get() of
 * nlohmann::json throw.
 */
#include "endpoints.hpp"

#include <algorithm>
#include <charconv>

namespace kivo::zenoh::detail {

using std::chrono::milliseconds;

namespace {

// The whole text must be digits: from_chars takes no sign or space for an unsigned type, "80x"
// stops before the end, and 65536 does not fit 16 bits. Each of these gives false.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && p == text.data() + text.size();
}

Result<Endpoint> parse_endpoint(const std::string& text) {
  auto slash = text.find('/');
  const std::string proto = slash == std::string::npos ? std::string{} : text.substr(0, slash);
  if (proto == "udp") {
    return make_error("udp endpoints are not supported: '" + text +
                      "' (sessions of different processes link over tcp/ endpoints only)");
  }
  if (proto != "tcp") return make_error("unsupported endpoint '" + text + "': only tcp/ endpoints are supported");
  Endpoint e{text, {}, 0};
  // slash is a real position here: a text without one left proto empty and was refused above.
  if (!split_host_port(std::string_view(text).substr(slash + 1), e.host, e.port)) {
    return make_error("invalid endpoint '" + text + "': expected tcp/host:port");
  }
  return e;
}

wire::WhatAmI whatami_of(const std::string& mode) {
  if (mode == "router") return wire::WhatAmI::Router;
  if (mode == "client") return wire::WhatAmI::Client;
  return wire::WhatAmI::Peer;
}

// A list, or the list of `mode` in an object of lists per mode (none when absent).
std::vector<std::string> mode_list(const nlohmann::json& v, const std::string& mode) {
  std::vector<std::string> out;
  const nlohmann::json* list = &v;
  if (v.is_object()) {
    if (!v.contains(mode)) return out;
    list = &v.at(mode);
  }
  if (!list->is_array()) return out;
  for (const auto& e : *list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// host may already be overwritten when this returns false, so use the outputs only after true.
bool split_host_port(std::string_view addr, std::string& host, std::uint16_t& port) {
  std::string_view port_text;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // In "[::1]:7447" the bracket closes at 4 and the colon must stand at 5, which gives host
    // "::1" and port text "7447". A bare "[::1]" ends at the bracket and is refused.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port_text = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(addr.substr(0, colon));
    port_text = addr.substr(colon + 1);
  }
  return !host.empty() && parse_port(port_text, port);
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return "tcp/" + host + ":" + std::to_string(ep.port());
}

Result<Settings> read_settings(const nlohmann::json& t) {
  Settings s;
  const std::string mode = t.at("mode").get<std::string>();
  s.whatami = whatami_of(mode);
  for (const auto& text : mode_list(t.at("listen").at("endpoints"), mode)) {
    auto e = KIVO_TRY(parse_endpoint(text));
    s.listen.push_back(std::move(e));
  }
  for (const auto& text : mode_list(t.at("connect").at("endpoints"), mode)) {
    auto e = KIVO_TRY(parse_endpoint(text));
    s.connect.push_back(std::move(e));
  }
  const auto& mc = t.at("scouting").at("multicast");
  s.scouting = mc.at("enabled").get<bool>();
  s.group_text = mc.at("address").get<std::string>();
  s.interface_text = mc.at("interface").get<std::string>();
  for (const auto& w : mode_list(mc.at("autoconnect"), mode)) s.autoconnect |= static_cast<std::uint8_t>(whatami_of(w));
  auto ms = [](const nlohmann::json& v, std::uint64_t max) {
    // A configured 0 becomes 1 ms, so no time limit is zero; values above max are cut to it.
    return milliseconds(std::clamp<std::uint64_t>(v.get<std::uint64_t>(), 1, max));
  };
  s.lease = ms(t.at("transport").at("link").at("tx").at("lease"), wire::kMaxLeaseMs);
  s.open_timeout = ms(t.at("transport").at("unicast").at("open_timeout"), 3'600'000);
  s.accept_timeout = ms(t.at("transport").at("unicast").at("accept_timeout"), 3'600'000);
  return s;
}

}  // namespace kivo::zenoh::detail
