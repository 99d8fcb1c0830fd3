// The UDP scan: a DISCOVER broadcast from every local interface, and the
// parsing of the answers.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "kivo_client/discovery/discovery.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/transport/udp.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_core/text/utf8.hpp"
#include "kivo_rt/log.hpp"
#include "log_text.hpp"

namespace kivo_client {
namespace {

namespace proto = kivo_core::proto;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

std::optional<DiscoverReply> parse_discover_response(std::span<const std::uint8_t> frame) {
  auto decoded = proto::WireFrame::decode(frame);
  // A broadcast can bring back unrelated datagrams, so anything that does not decode or is of
  // another message type is dropped without a log line.
  if (!decoded.ok() || decoded->header.msg_type != proto::msg::kDiscoverResp) return std::nullopt;
  const auto payload = decoded->payload();
  const auto status = proto::parse_status_prefix(payload);
  // The status is checked before the body is decoded, so a reply that reports a failure never
  // becomes a device.
  if (!status || status->status != 0) return std::nullopt;
  auto body = proto::decode_response_body<proto::DiscoverRespBody>(payload);
  if (!body.ok()) return std::nullopt;
  DiscoverReply r;
  std::string sn = kivo_core::text::utf8_lossy(body->serial_number);
  while (!sn.empty() && sn.back() == '\0') sn.pop_back();
  r.serial_number = std::move(sn);
  r.address = kivo_core::format_ipv4_endpoint(*body);
  r.model = body->model;
  r.fw_major = body->fw_version.major;
  r.fw_minor = body->fw_version.minor;
  r.fw_patch = body->fw_version.patch;
  return r;
}

bool same_subnet(const std::string& a, const std::string& b) {
  const auto pa = split(a, '.');
  const auto pb = split(b, '.');
  if (pa.size() != 4 || pb.size() != 4) return false;
  return pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2];
}

namespace discovery {

// ---- UDP --------------------------------------------------------------------------

std::vector<NetworkInterface> local_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    KIVO_WARN(log_target::kDiscovery, "Failed to get network interfaces: {}", std::strerror(errno));
    return {};
  }
  std::vector<NetworkInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface can have no address at all, so the pointer is tested before the family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // In host byte order the first part of the address is the top byte, which the loopback test
    // and the shifts below rely on: 0xC0A80105 prints as 192.168.1.5.
    const std::uint32_t host = ntohl(sin->sin_addr.s_addr);
    if ((host >> 24) == 127) continue;
    out.push_back(
        {a->ifa_name, fmt::format("{}.{}.{}.{}", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF)});
  }
  ::freeifaddrs(list);
  if (out.empty()) {
    KIVO_DEBUG(log_target::kDiscovery, "No local interfaces found");
  } else if (kivo::log::enabled(kivo::log::Level::Debug)) {
    std::vector<std::string> texts;
    for (const auto& i : out) texts.push_back(fmt::format("NetworkInterface {{ name: \"{}\", ip: {} }}", i.name, i.ip));
    KIVO_DEBUG(log_target::kDiscovery, "Found local interfaces: [{}]", fmt::join(texts, ", "));
  }
  return out;
}

DiscoveredDevice classify_udp_reply(const DiscoverReply& reply, const std::string& sender,
                                    const std::string& local_ip) {
  // The address the device reports about itself is preferred; the sender's address is used only
  // when the reply carries none.
  const std::string address = reply.address.value_or(sender);
  const auto colon = address.rfind(':');
  const bool zenoh_port = colon != std::string::npos && address.substr(colon + 1) == std::to_string(kZenohPort);
  // Versions below 2.7 count as old: 1.9 and 2.6 do, 2.7 and 3.0 do not. The minor number matters
  // only when the major is 2.
  const bool old_firmware = reply.fw_major < 2 || (reply.fw_major == 2 && reply.fw_minor < 7);
  DiscoveredDevice d;
  // All three conditions must hold for the Zenoh kind. A glove, newer firmware or another port
  // gives a plain UDP device, even if the other two conditions hold.
  if (reply.model != model_code::kGlove && old_firmware && zenoh_port) {
    KIVO_DEBUG(log_target::kDiscovery, "UDP scan: found ZENOH device at {} - SN: {} (local_ip: {})", address,
               reply.serial_number, local_ip);
    d = DiscoveredDevice::zenoh_by_udp(address, reply.serial_number, local_ip);
  } else {
    KIVO_DEBUG(log_target::kDiscovery, "UDP scan: found device at {} - SN: {} (local_ip: {})", address,
               reply.serial_number, local_ip);
    d = DiscoveredDevice::udp(address, local_ip);
    // The udp factory leaves the serial number empty, and without it neither fold_udp_round nor
    // merge_by_serial could recognise the device again.
    d.serial_number = reply.serial_number;
  }
  d.model = model_code_from(reply.model);
  return d;
}

// Adds the answers heard through one interface to those of earlier interfaces. A device heard
// again keeps its first entry unless the new one came through an interface on the device's own
// subnet and the old one did not.
void fold_udp_round(std::vector<DiscoveredDevice>& list, std::vector<DiscoveredDevice> round) {
  for (auto& entry : round) {
    DiscoveredDevice* existing = nullptr;
    if (entry.serial_number) {
      for (auto& old : list) {
        if (old.serial_number == entry.serial_number) {
          existing = &old;
          break;
        }
      }
    }
    if (!existing) {
      list.push_back(std::move(entry));
      continue;
    }
    const auto colon = entry.address.find(':');
    if (colon == std::string::npos) continue;
    // The port is cut off because same_subnet expects a bare address.
    const std::string host = entry.address.substr(0, colon);
    const bool new_same = entry.local_ip && same_subnet(*entry.local_ip, host);
    const bool old_same = existing->local_ip && same_subnet(*existing->local_ip, host);
    if (new_same && !old_same) {
      KIVO_DEBUG(log_target::kDiscovery, "Replacing device {} local_addr: {} -> {} (same subnet preferred)",
                 entry.serial_number.value_or("unknown"), debug_option(existing->local_ip),
                 debug_option(entry.local_ip));
      *existing = std::move(entry);
    }
  }
}

std::vector<DiscoveredDevice> scan_udp() {
  std::vector<DiscoveredDevice> all;
  // Interfaces are asked one after another, each with a 400 ms limit, so the scan time grows with
  // their number.
  for (const auto& iface : local_interfaces()) {
    KIVO_DEBUG(log_target::kDiscovery, "Broadcast from {} ({})", iface.name, iface.ip);
    auto replies =
        transport::udp::broadcast_discover(iface.ip, "255.255.255.255", kDiscoveryPort, std::chrono::milliseconds(400));
    // A failed broadcast skips just this interface; the others can still find devices.
    if (!replies.ok()) continue;
    std::vector<DiscoveredDevice> round;
    for (const auto& r : *replies) {
      auto reply = parse_discover_response(r.data);
      if (!reply) continue;
      round.push_back(classify_udp_reply(*reply, r.from.to_string(), iface.ip));
    }
    KIVO_DEBUG(log_target::kDiscovery, "UDP scan: found {} devices", round.size());
    fold_udp_round(all, std::move(round));
  }
  return all;
}

}  // namespace discovery
}  // namespace kivo_client
