// Session configuration: a tree of known keys, each with a default, changed one
// key path at a time with a JSON5 text ("insert_json5"). A key path outside the
// tree, a text that is not JSON5 and a value of the wrong kind are refused with
// a text naming the key; a refused insertion leaves the configuration unchanged.
//
// Key paths and their values:
//   mode                               "router" | "peer" | "client"            (default "peer")
//   connect/endpoints                  endpoint list, or {router, peer, client} lists  ([])
//   listen/endpoints                   endpoint list, or {router, peer, client} lists
//                                      ({router: ["tcp/0.0.0.0:7447"], peer: ["tcp/0.0.0.0:0"], client: []})
//   scouting/multicast/enabled         bool                                     (true)
//   scouting/multicast/address         "ipv4:port" or "[ipv6]:port", a multicast group ("224.0.0.224:7446",
//                                      or the group of KIVO_ZENOH_SCOUTING_ADDRESS when that holds one;
//                                      sessions scout on IPv4 groups only)
//   scouting/multicast/interface       non-empty text, "auto" or interface addresses/names joined by "," ("auto":
//                                      the loopback interface); scouting sends on these interfaces only
//   scouting/multicast/autoconnect     list of "router"/"peer"/"client", or per-mode lists
//   scouting/gossip/autoconnect        the same
//   transport/unicast/lowlatency       bool (false); needs transport/unicast/qos/enabled false to open
//   transport/unicast/qos/enabled      bool (true)
//   transport/unicast/open_timeout     milliseconds, unsigned (10000)
//   transport/unicast/accept_timeout   milliseconds, unsigned (10000)
//   transport/link/tx/lease            milliseconds, at least 1 (10000)
//   queries_default_timeout            milliseconds, at least 1 (10000): the limit of a get without its own
// An endpoint is "<protocol>/<address>"; for tcp and udp the address is host:port
// with an IPv4 address, a host name or an IPv6 address in brackets. Sessions
// open only tcp endpoints: one with another protocol (udp included) is refused
// by Session::open.
// An object may also be inserted at an inner path ("transport/unicast"): each of
// its members is checked as if inserted at its own path.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kivo_zenoh/error.hpp"

namespace kivo::zenoh {

class Config {
 public:
  Config();  // every key at its default

  Result<Unit> insert_json5(std::string_view key, std::string_view value);
  // The value at a key path (a leaf or an inner node) as compact JSON text.
  Result<std::string> get_json(std::string_view key) const;
  // The whole tree, for the session that opens with it.
  const nlohmann::json& tree() const noexcept { return tree_; }

 private:
  nlohmann::json tree_;
};

// A JSON5 string literal holding exactly `text`: quotes, backslashes and control
// characters are escaped (invalid UTF-8 becomes U+FFFD). Every text placed inside
// a configuration value goes through this rather than being pasted between quote
// characters.
std::string json5_quote(std::string_view text);
// A JSON5 list of string literals, in the given order ("[]" for none).
std::string json5_quote_list(std::span<const std::string> texts);

}  // namespace kivo::zenoh
