/*
 * Keeps a fixed schema of configuration keys, each leaf with a default and a check, and edits a
 * Config's JSON tree under its control. The constructor copies the schema's defaults into the
 * tree. An insertion walks schema and tree side by side along the key path, parses the text,
 * validates the whole value and only then applies it, so a refusal at any stage changes nothing.
 * Checks return just the reason for a refusal, and validate puts the key path in front of it.
 * Reading goes through the tree alone, without the schema.
 */
#include "kivo_zenoh/config.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "json5.hpp"

namespace kivo::zenoh {
namespace {

using nlohmann::json;

// A check returns the reason a value is refused, or nothing when it is accepted.
using Check = std::function<std::optional<std::string>(const json&)>;

// A node counts as a leaf when it has no children, so an inner node must have at least one;
// otherwise validate would call its empty check, which throws std::bad_function_call.
struct Node {
  Check check;  // leaves only
  json fallback;
  std::map<std::string, Node, std::less<>> children;
  bool leaf() const { return children.empty(); }
};

std::optional<std::string> check_bool(const json& v) {
  if (v.is_boolean()) return std::nullopt;
  return "expected true or false";
}

Check check_millis(std::uint64_t min) {
  return [min](const json& v) -> std::optional<std::string> {
    // Negative numbers, fractions and texts stop here, which makes the conversion to uint64_t
    // below lossless. With min 1 a 0 is refused as "must be at least 1"; with min 0 it is
    // accepted.
    if (!v.is_number_unsigned()) return "expected an unsigned integer (milliseconds)";
    if (v.get<std::uint64_t>() < min) return "must be at least " + std::to_string(min);
    return std::nullopt;
  };
}

bool is_whatami(const json& v) { return v.is_string() && (v == "router" || v == "peer" || v == "client"); }

std::optional<std::string> check_mode(const json& v) {
  if (is_whatami(v)) return std::nullopt;
  return R"(expected "router", "peer" or "client")";
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && p == text.data() + text.size();
}

bool is_ipv4(const std::string& host, in_addr* out = nullptr) {
  in_addr a{};
  // inet_pton returns 1 only for a well-formed address; out is left untouched otherwise.
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  if (out) *out = a;
  return true;
}

bool is_ipv6(const std::string& host, in6_addr* out = nullptr) {
  in6_addr a{};
  if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return false;
  if (out) *out = a;
  return true;
}

// Checks length and characters only, without resolving anything. A dotted IPv4 address passes as
// digits and dots, so socket_address_problem needs no separate IPv4 case.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    // The cast matters because isalnum has undefined behaviour for negative char values, which
    // non-ASCII bytes can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

// "host:port" with an IPv4 address, a host name or a bracketed IPv6 address.
std::optional<std::string> socket_address_problem(std::string_view addr, std::string* host_out = nullptr) {
  std::string host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // For "[::1]:7447" the bracket closes at index 4, the host is "::1" and the port starts at
    // index 6. The size test comes before the index so that "[::1]" alone is not read past its
    // end.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return "expected [ipv6]:port";
    }
    host = std::string(addr.substr(1, close - 1));
    if (!is_ipv6(host)) return "'" + host + "' is not an IPv6 address";
    port = addr.substr(close + 2);
  } else {
    // Splitting at the last colon leaves any earlier ones in the host: "::1:80" gives the host
    // "::1", which is then refused with the hint about brackets.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return "expected host:port";
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) return "an IPv6 address needs brackets";
    if (!is_host_name(host)) return "'" + host + "' is not a host";
    port = addr.substr(colon + 1);
  }
  std::uint16_t p = 0;
  if (!parse_port(port, p)) return "'" + std::string(port) + "' is not a port number";
  // The host is handed out only once the port has passed too, so a caller must not use it after a
  // refusal.
  if (host_out) *host_out = host;
  return std::nullopt;
}

std::optional<std::string> endpoint_problem(const json& v) {
  if (!v.is_string()) return "an endpoint must be a string";
  const auto& text = v.get_ref<const std::string&>();
  // The first slash ends the protocol, so an address may contain further slashes. A slash at index
  // 0 would mean an empty protocol.
  auto slash = text.find('/');
  if (slash == std::string::npos || slash == 0) return "endpoint '" + text + "' lacks '<protocol>/'";
  std::string proto = text.substr(0, slash);
  for (char c : proto) {
    if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '-') {
      return "endpoint '" + text + "' has an invalid protocol";
    }
  }
  std::string_view addr = std::string_view(text).substr(slash + 1);
  if (addr.empty()) return "endpoint '" + text + "' lacks an address";
  for (char c : addr) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)) || c == '"') {
      return "endpoint '" + text + "' has an invalid address";
    }
  }
  // Only tcp and udp addresses are checked for the host:port form; other protocols pass here with
  // any address free of blanks, control characters and double quotes.
  if (proto == "tcp" || proto == "udp") {
    if (auto p = socket_address_problem(addr)) return "endpoint '" + text + "': " + *p;
  }
  return std::nullopt;
}

// A list, or an object giving a list per mode.
Check check_mode_lists(std::function<std::optional<std::string>(const json&)> item) {
  // item is captured by value because the returned check lives on in the schema after this call
  // has ended.
  return [item](const json& v) -> std::optional<std::string> {
    auto check_list = [&](const json& list) -> std::optional<std::string> {
      if (!list.is_array()) return "expected a list";
      for (const auto& e : list) {
        if (auto p = item(e)) return p;
      }
      return std::nullopt;
    };
    if (v.is_array()) return check_list(v);
    if (!v.is_object()) return "expected a list or an object of lists per mode (router, peer, client)";
    // An object need not name every mode, and an empty one is accepted too.
    for (const auto& [mode, list] : v.items()) {
      if (!is_whatami(json(mode))) return "unknown mode '" + mode + "'";
      if (auto p = check_list(list)) return mode + ": " + *p;
    }
    return std::nullopt;
  };
}

std::optional<std::string> whatami_problem(const json& v) {
  if (is_whatami(v)) return std::nullopt;
  return R"(expected "router", "peer" or "client" in the list)";
}

std::optional<std::string> check_multicast_address(const json& v) {
  if (!v.is_string()) return "expected a socket address text";
  std::string host;
  // This also lets host names through; they are refused further down because a group must be a
  // literal IP address.
  if (auto p = socket_address_problem(v.get_ref<const std::string&>(), &host)) return p;
  in_addr a4{};
  in6_addr a6{};
  if (is_ipv4(host, &a4)) {
    // s_addr is in network byte order, so its first byte in memory is the first octet on any
    // machine. The mask accepts 224 to 239: 224 is 0xE0 and passes, while 192 is 0xC0 and does
    // not.
    if ((reinterpret_cast<const std::uint8_t*>(&a4.s_addr)[0] & 0xF0) == 0xE0) return std::nullopt;
  } else if (is_ipv6(host, &a6)) {
    if (a6.s6_addr[0] == 0xFF) return std::nullopt;
  } else {
    return "'" + host + "' is not an IP address";
  }
  return "'" + host + "' is not a multicast group address";
}

std::optional<std::string> check_interface(const json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return "expected a non-empty text";
  const auto& s = v.get_ref<const std::string&>();
  std::size_t start = 0;
  while (true) {
    auto comma = s.find(',', start);
    // Compares the end of the current piece with its start. In "lo,,eth0" the second piece starts
    // at 3, where the next comma stands; in "lo," it starts at 3, the end of the text. Both are
    // refused.
    if ((comma == std::string::npos ? s.size() : comma) == start) return "empty interface in '" + s + "'";
    if (comma == std::string::npos) return std::nullopt;
    start = comma + 1;
  }
}

// The group of KIVO_ZENOH_SCOUTING_ADDRESS when it holds one (blanks around it
// ignored), else the project's own.
std::string default_scouting_address() {
  const char* env = std::getenv("KIVO_ZENOH_SCOUTING_ADDRESS");
  if (env) {
    std::string text(env);
    // If the text is all blanks, find_first_not_of gives npos and everything is erased; the next
    // line then computes npos + 1, which is 0, and erases nothing from the empty text.
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    // The variable must pass the same check as an inserted address; a value that fails is ignored
    // without a message and the built-in group is used.
    if (!text.empty() && !check_multicast_address(json(text))) return text;
  }
  return "224.0.0.224:7446";
}

Node leaf(Check check, json fallback) { return Node{std::move(check), std::move(fallback), {}}; }
Node branch(std::map<std::string, Node, std::less<>> children) { return Node{{}, nullptr, std::move(children)}; }

const Node& schema() {
  // Built once, on the first call, and shared by every Config. The scouting variable is therefore
  // read only then, and later changes to the environment do not alter the defaults.
  static const Node root = branch({
      {"mode", leaf(check_mode, "peer")},
      {"connect", branch({{"endpoints", leaf(check_mode_lists(endpoint_problem), json::array())}})},
      {"listen", branch({{"endpoints", leaf(check_mode_lists(endpoint_problem), json{{"router", {"tcp/0.0.0.0:7447"}},
                                                                                     {"peer", {"tcp/0.0.0.0:0"}},
                                                                                     {"client", json::array()}})}})},
      {"scouting",
       branch({
           {"multicast", branch({
                             {"enabled", leaf(check_bool, true)},
                             {"address", leaf(check_multicast_address, default_scouting_address())},
                             {"interface", leaf(check_interface, "auto")},
                             {"autoconnect", leaf(check_mode_lists(whatami_problem), json{{"router", json::array()},
                                                                                          {"peer", {"router", "peer"}},
                                                                                          {"client", {"router"}}})},
                         })},
           {"gossip", branch({{"autoconnect", leaf(check_mode_lists(whatami_problem), json{{"router", json::array()},
                                                                                           {"peer", {"router", "peer"}},
                                                                                           {"client", {"router"}}})}})},
       })},
      {"transport", branch({
                        {"unicast", branch({
                                        {"lowlatency", leaf(check_bool, false)},
                                        {"qos", branch({{"enabled", leaf(check_bool, true)}})},
                                        {"open_timeout", leaf(check_millis(0), 10000)},
                                        {"accept_timeout", leaf(check_millis(0), 10000)},
                                    })},
                        {"link", branch({{"tx", branch({{"lease", leaf(check_millis(1), 10000)}})}})},
                    })},
      {"queries_default_timeout", leaf(check_millis(1), 10000)},
  });
  return root;
}

// Fallbacks are copied without running their checks. Each inner node becomes an object, so every
// schema path also exists in the tree, which insert_json5 counts on.
json defaults(const Node& n) {
  if (n.leaf()) return n.fallback;
  json obj = json::object();
  for (const auto& [name, child] : n.children) obj[name] = defaults(child);
  return obj;
}

// Splits "a/b/c"; an empty part makes the whole path unknown.
std::optional<std::vector<std::string>> split_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = key.find('/', start);
    auto part = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // This catches an empty key as well as leading, doubled and trailing slashes: for "mode/" the
    // second part starts at the end of the text and is empty. The root of the tree thus has no key
    // path.
    if (part.empty()) return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Checks `value` against `node` at `path`; objects at inner nodes are checked member by member.
std::optional<std::string> validate(const Node& node, const std::string& path, const json& value) {
  if (node.leaf()) {
    if (auto p = node.check(value)) return "invalid value for '" + path + "': " + *p;
    return std::nullopt;
  }
  if (!value.is_object()) return "invalid value for '" + path + "': expected an object";
  for (const auto& [name, member] : value.items()) {
    auto it = node.children.find(name);
    if (it == node.children.end()) return "unknown configuration key '" + path + "/" + name + "'";
    if (auto p = validate(it->second, path + "/" + name, member)) return p;
  }
  return std::nullopt;
}

// Must run only on a value that validate accepted for the same node, since the result of find is
// used without a test. Members not mentioned keep their values: {"qos":{"enabled":false}} at
// transport/unicast leaves lowlatency and both timeouts alone.
void apply(const Node& node, json& slot, const json& value) {
  if (node.leaf()) {
    // A leaf is replaced whole, not merged: inserting {"peer":[]} at listen/endpoints also drops
    // the router and client lists that were there.
    slot = value;
    return;
  }
  for (const auto& [name, member] : value.items()) apply(node.children.find(name)->second, slot[name], member);
}

}  // namespace

Config::Config() : tree_(defaults(schema())) {}

Result<Unit> Config::insert_json5(std::string_view key, std::string_view value) {
  auto parts = split_key(key);
  if (!parts) return make_error("unknown configuration key '" + std::string(key) + "'");
  const Node* node = &schema();
  json* slot = &tree_;
  for (const auto& p : *parts) {
    auto it = node->children.find(p);
    // Tested before the tree is indexed, because operator[] on a mutable json would add a missing
    // key. A path that goes on below a leaf, such as "mode/x", ends here as well, as leaves have
    // no children.
    if (it == node->children.end()) return make_error("unknown configuration key '" + std::string(key) + "'");
    node = &it->second;
    slot = &(*slot)[p];
  }
  auto parsed = detail::parse_json5(value);
  if (!parsed.ok()) {
    return make_error("invalid value for '" + std::string(key) + "': " + parsed.error().message);
  }
  // The whole value is checked before the first write, so an object with one bad member changes
  // none of the others.
  if (auto p = validate(*node, std::string(key), parsed.value())) return make_error(*p);
  apply(*node, *slot, parsed.value());
  return Unit{};
}

Result<std::string> Config::get_json(std::string_view key) const {
  auto parts = split_key(key);
  if (!parts) return make_error("unknown configuration key '" + std::string(key) + "'");
  const json* slot = &tree_;
  for (const auto& p : *parts) {
    // The const operator[] may not be used with a missing key, hence the test first. As this walks
    // the stored values, "listen/endpoints/peer" can be read while the endpoints are an object,
    // although insert_json5 refuses that path.
    if (!slot->is_object() || !slot->contains(p)) {
      return make_error("unknown configuration key '" + std::string(key) + "'");
    }
    slot = &(*slot)[p];
  }
  return slot->dump();
}

std::string json5_quote(std::string_view text) {
  // JSON string syntax is valid JSON5; nlohmann escapes quotes, backslashes and
  // control characters and keeps other UTF-8 as it is.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json5_quote_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator goes before each item but the first, so no trailing comma appears.
    if (i) out += ",";
    out += json5_quote(texts[i]);
  }
  return out + "]";
}

}  // namespace kivo::zenoh
