// Scouting: a transport with multicast scouting on announces its session on
// the group (a Hello every second, and in answer to a Scout) and connects to
// the nodes it hears of whose kind is in its autoconnect list.
#include <ifaddrs.h>
#include <netinet/in.h>

#include "links.hpp"

namespace kivo::zenoh::detail {

namespace {

constexpr auto kHelloPeriod = 1s;    // scouting announcements
constexpr auto kHelloMinGap = 20ms;  // Hellos answering Scout messages, at most this often

// The IPv4 addresses scouting runs on: "auto" is the loopback interface;
// otherwise each comma-separated item is an IPv4 address or an interface name.
Result<std::vector<asio::ip::address_v4>> scouting_interfaces(const std::string& spec) {
  std::vector<asio::ip::address_v4> out;
  if (spec == "auto") {
    out.push_back(asio::ip::address_v4::loopback());
    return out;
  }
  std::size_t start = 0;
  while (start <= spec.size()) {
    auto comma = spec.find(',', start);
    std::string item = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    std::error_code ec;
    auto addr = asio::ip::make_address(item, ec);
    if (!ec && addr.is_v4()) {
      out.push_back(addr.to_v4());
    } else if (!ec) {
      return make_error("IPv6 interface '" + item + "' is not supported for scouting");
    } else {
      ifaddrs* list = nullptr;
      bool found = false;
      if (getifaddrs(&list) == 0) {
        for (auto* i = list; i; i = i->ifa_next) {
          if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && item == i->ifa_name) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
            found = true;
            break;
          }
        }
        freeifaddrs(list);
      }
      if (!found) return make_error("no IPv4 interface named '" + item + "'");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

Result<Unit> TransportState::setup_scouting() {
  std::string host;
  std::uint16_t port = 0;
  if (!split_host_port(cfg.group_text, host, port))
    return make_error("invalid scouting address '" + cfg.group_text + "'");
  std::error_code ec;
  auto group = asio::ip::make_address(host, ec);
  if (ec || !group.is_multicast()) return make_error("'" + cfg.group_text + "' is not a multicast group address");
  if (!group.is_v4()) return make_error("IPv6 scouting address '" + cfg.group_text + "' is not supported");
  const auto interfaces = KIVO_TRY(scouting_interfaces(cfg.interface_text));
  scout_group = udp::endpoint(group, port);

  scout_rx = std::make_unique<udp::socket>(io);
  auto fail = [&](const std::string& what) { return make_error(what + ": " + ec.message()); };
  scout_rx->open(udp::v4(), ec);
  if (ec) return fail("cannot open a scouting socket");
  scout_rx->set_option(udp::socket::reuse_address(true), ec);
  scout_rx->bind(scout_group, ec);  // bound to the group: datagrams of other groups on the port stay out
  if (ec) return fail("cannot bind " + cfg.group_text);
  for (const auto& iface : interfaces) {
    scout_rx->set_option(asio::ip::multicast::join_group(group.to_v4(), iface), ec);
    if (ec) return fail("cannot join " + host + " on interface " + iface.to_string());
    auto tx = std::make_unique<udp::socket>(io);
    tx->open(udp::v4(), ec);
    if (!ec) tx->set_option(asio::ip::multicast::outbound_interface(iface), ec);
    if (!ec) tx->set_option(asio::ip::multicast::enable_loopback(true), ec);
    // Loopback announcements never leave the host; on a named interface they stay on its link.
    if (!ec) tx->set_option(asio::ip::multicast::hops(iface.is_loopback() ? 0 : 1), ec);
    if (ec) return fail("cannot send scouting datagrams on interface " + iface.to_string());
    scout_tx.push_back(std::move(tx));
  }
  scout_buf.resize(wire::kMaxDatagram + 1);
  return Unit{};
}

void TransportState::send_datagram(const wire::Datagram& d) {
  if (!wire::fits(d)) return;
  const auto bytes = wire::encode_datagram(d);
  for (auto& tx : scout_tx) {
    std::error_code ec;
    tx->send_to(asio::buffer(bytes), scout_group, 0, ec);  // a lost announcement is repeated a second later
  }
}

void TransportState::send_hello() {
  last_hello = Clock::now();
  send_datagram(wire::Hello{zid, this_process(), cfg.whatami, cfg.autoconnect, locators});
}

void TransportState::hello_tick() {
  hello_timer->expires_after(kHelloPeriod);
  hello_timer->async_wait([this](std::error_code ec) {
    if (ec || stopping) return;
    send_hello();
    hello_tick();
  });
}

// Every Scout is answered by a Hello sent after it arrived: the node that
// scouts may have bound its socket only after the last Hello left. Scouts that
// come closer together than the minimum gap share one answer at its end.
void TransportState::answer_scout() {
  if (answer_pending) return;
  const auto due = last_hello + kHelloMinGap;
  if (Clock::now() >= due) {
    send_hello();
    return;
  }
  answer_pending = true;
  answer_timer->expires_at(due);
  answer_timer->async_wait([this](std::error_code ec) {
    answer_pending = false;
    if (ec || stopping) return;
    send_hello();
  });
}

void TransportState::receive_datagram() {
  scout_rx->async_receive_from(asio::buffer(scout_buf), scout_from, [this](std::error_code ec, std::size_t n) {
    if (stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (!ec && n <= wire::kMaxDatagram) {
      auto d = wire::decode_datagram({scout_buf.data(), n});
      if (d.ok()) {
        if (const auto* scout = std::get_if<wire::Scout>(&d.value())) {
          if (scout->process != this_process()) answer_scout();
        } else {
          on_hello(std::get<wire::Hello>(d.value()), scout_from.address());
        }
      }
    }
    receive_datagram();
  });
}

void TransportState::on_hello(const wire::Hello& h, const asio::ip::address& from) {
  if (h.process == this_process() || h.zid == zid) return;
  const auto mine = static_cast<std::uint8_t>(cfg.whatami);
  if ((cfg.autoconnect & static_cast<std::uint8_t>(h.whatami)) == 0) return;
  if (linked.contains(h.zid) || connecting.contains(h.zid)) return;
  // When both would connect, the session with the smaller id does.
  if ((h.autoconnect & mine) != 0 && !locators.empty() && h.zid < zid) return;
  std::vector<tcp::endpoint> targets;
  for (const auto& l : h.locators) {
    std::string host;
    std::uint16_t port = 0;
    if (l.rfind("tcp/", 0) != 0 || !split_host_port(std::string_view(l).substr(4), host, port)) continue;
    std::error_code ec;
    auto addr = asio::ip::make_address(host, ec);  // addresses only: names from the network are not resolved
    if (ec) continue;
    if (addr.is_unspecified()) addr = from;  // listening on every address: reach it where it announced from
    targets.emplace_back(addr, port);
  }
  if (targets.empty()) return;
  connecting.insert(h.zid);
  auto c = std::make_shared<Connector>(*this, std::move(targets), h.zid);
  connectors.insert(c);
  c->attempt();
}

}  // namespace kivo::zenoh::detail
