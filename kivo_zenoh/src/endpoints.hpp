// What a session's configuration asks of its transport: the endpoints to
// listen on and connect to, scouting, leases and time limits, read and checked
// once at open.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "kivo_zenoh/error.hpp"
#include "wire.hpp"

namespace kivo::zenoh::detail {

struct Endpoint {
  std::string text;
  std::string host;
  std::uint16_t port = 0;
};

struct Settings {
  wire::WhatAmI whatami = wire::WhatAmI::Peer;
  std::vector<Endpoint> listen, connect;
  bool scouting = false;
  std::string group_text;
  std::string interface_text;
  std::uint8_t autoconnect = 0;
  std::chrono::milliseconds lease{10000}, open_timeout{10000}, accept_timeout{10000};
};

// The transport settings of a configuration tree; the error of the first
// endpoint that is not a tcp/host:port text.
Result<Settings> read_settings(const nlohmann::json& tree);

// "host:port" or "[v6]:port".
bool split_host_port(std::string_view addr, std::string& host, std::uint16_t& port);

// "tcp/host:port" ("tcp/[v6]:port").
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

}  // namespace kivo::zenoh::detail
