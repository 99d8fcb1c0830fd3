/*
 * Opens the client's Zenoh sessions and builds their configurations. A base configuration holds
 * the transport, lease and scouting settings; the client and router variants extend it, and the
 * probe variant extends the client one. Opening runs on a blocking thread under a time limit. A
 * device session may first probe for a process that already shares the device, then takes the
 * router or client role according to the request. A separate plain session is opened on demand and
 * shared by the whole process through a cell guarded by a mutex and a semaphore.
 */
#include "kivo_client/zenoh/session.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_core/codec/kinds.hpp"
#include "kivo_core/text/trim.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/time.hpp"

namespace kivo_client {

namespace zn = kivo::zenoh;
namespace rt = kivo::rt;

using kivo::Result;
using kivo::Unit;

namespace {

// Read each time a base configuration is built, so a change affects only sessions configured
// afterwards. Relaxed ordering is enough because no other data is published along with this
// number.
std::atomic<std::uint64_t> g_lease_ms{3000};

ClientError protocol(std::string text) { return ClientError::Protocol{std::move(text)}; }

// ---- socket addresses ---------------------------------------------------------------

// The text of every socket-address parse failure.
constexpr std::string_view kAddrSyntax = "invalid socket address syntax";

// The address bytes are in network order, as inet_pton writes them, so the first byte is the most
// significant one.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;

  bool is_multicast() const noexcept { return v6 ? ip[0] == 0xFF : (ip[0] & 0xF0) == 0xE0; }
  std::string text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
    // IPv6 needs the brackets, or the port could not be told from the last address group.
    return v6 ? fmt::format("[{}]:{}", buf, port) : fmt::format("{}:{}", buf, port);
  }
};

// Signs and spaces fail as well, and empty text is not a number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
bool parse_decimal(std::string_view s, T& out) {
  if (!all_digits(s)) return false;
  // from_chars reports overflow of the target type, so port 65535 passes and 65536 fails.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

// Four decimal octets; a multi-digit octet must not start with 0.
bool parse_ipv4(std::string_view s, std::uint8_t* out) {
  // The first three parts end at a dot and the fourth takes everything left. "1.2.3.4.5" therefore
  // fails on its last part, "4.5", which is not all digits.
  for (int i = 0; i < 4; ++i) {
    const auto dot = s.find('.');
    const std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return false;
    // "0" is accepted but "01" is not. The three-character cap leaves 999 as the largest value,
    // which the range check below then handles.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned v = 0;
    if (!parse_decimal(part, v) || v > 255) return false;
    out[i] = static_cast<std::uint8_t>(v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

// "a.b.c.d:port" or "[ipv6]:port".
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress a;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The length test must come before the lookup, because ']' may be the last character.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // inet_pton needs a terminated string, which a view into the middle of the text does not
    // provide.
    const std::string host(text.substr(1, close - 1));
    if (::inet_pton(AF_INET6, host.c_str(), a.ip.data()) != 1) return std::nullopt;
    a.v6 = true;
    port = text.substr(close + 2);
  } else {
    // An IPv6 address without brackets fails here: for "ff02::1" the text before the first colon
    // is "ff02", which is not four octets.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || !parse_ipv4(text.substr(0, colon), a.ip.data())) return std::nullopt;
    port = text.substr(colon + 1);
  }
  if (!parse_decimal(port, a.port)) return std::nullopt;
  return a;
}

// ---- configuration keys ---------------------------------------------------------------

// Inserts one key; a refusal becomes "Failed to set <what>: <error>".
Result<Unit, ClientError> set_key(zn::Config& config, std::string_view key, std::string_view value,
                                  std::string_view what) {
  // The value is parsed as JSON5, so callers must quote strings themselves; bare words such as
  // true and plain numbers go in as they are.
  auto r = config.insert_json5(key, value);
  if (!r.ok()) return kivo::err(protocol(fmt::format("Failed to set {}: {}", what, r.error().message)));
  return Unit{};
}

std::string join(std::span<const std::string> items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// ---- shared session ----------------------------------------------------------------------

struct SharedSessionCell {
  // Guards the session pointer and is held only while that pointer is copied or set, not while a
  // session is being opened. The semaphore covers that longer wait, since it can be held across a
  // co_await.
  std::mutex m;
  std::shared_ptr<zn::Session> session;
  rt::Semaphore opener{1};  // one opening caller at a time
};

// Never destroyed: the shared session stays open until the process ends.
SharedSessionCell& shared_cell() {
  static auto* cell = new SharedSessionCell;
  return *cell;
}

// ---- device session -----------------------------------------------------------------------

using ConfigBuilder = std::function<Result<zn::Config, ClientError>(bool scouting)>;

// Opens with scouting, and when that fails without it (with a warning); the
// result of the second attempt, or the first failure when both fail.
rt::Task<Result<zn::Session, ClientError>> open_with_scouting_fallback(ConfigBuilder build) {
  // The configuration is moved into the open, so the builder has to produce a fresh one for each
  // attempt. A builder failure is returned directly and does not trigger the fallback.
  auto with_scouting = KIVO_CO_TRY(build(true));
  auto first_open = open_session_with_timeout(std::move(with_scouting));
  auto first = co_await std::move(first_open);
  if (first.ok()) co_return first;
  auto without_scouting = KIVO_CO_TRY(build(false));
  auto second_open = open_session_with_timeout(std::move(without_scouting));
  auto second = co_await std::move(second_open);
  if (!second.ok()) co_return first;
  KIVO_WARN(log_target::kZenohSession,
            "cross-process device sharing is disabled: multicast scouting failed ({}), continuing without it. Set "
            "{}=<ip:port> to move scouting off the contended port and restore sharing; the device connection itself "
            "and explicitly configured endpoints are unaffected",
            first.error().to_string(), kScoutingAddressEnv);
  co_return second;
}

// Whether some process answers for the device's alive token within the probe wait.
bool alive_token_answers(const zn::Session& session, const std::string& key) {
  // The deadline is fixed once, so several replies cannot stretch the wait. The loop blocks its
  // thread, which is why the probe runs this function through spawn_blocking.
  const auto deadline = std::chrono::steady_clock::now() + kAttachProbeWait;
  auto replies = session.liveliness().get(key, zn::LivelinessGetOptions{kAttachProbeWait});
  if (!replies.ok()) return false;
  while (auto reply = replies->recv_until(deadline)) {
    // One good reply is enough; error replies are skipped and the wait goes on.
    if (reply->is_ok()) return true;
  }
  return false;
}

// The probe: a session that reaches routers only, asked for the device's alive
// token. The session when another process shares the device; nothing otherwise
// (every failure is silent).
rt::Task<std::optional<zn::Session>> attach_probe(std::optional<std::string> endpoint_hint, std::string sn_key) {
  auto config = attach_probe_config(std::move(endpoint_hint));
  if (!config.ok()) co_return std::nullopt;
  auto open = open_session_with_timeout(std::move(config).value());
  auto opened = co_await std::move(open);
  if (!opened.ok()) co_return std::nullopt;
  zn::Session session = std::move(opened).value();
  auto asked =
      rt::spawn_blocking([session, key = zenoh_keys::alive(sn_key)] { return alive_token_answers(session, key); });
  auto answered = co_await asked;
  // The probing session itself is handed on, so a successful probe needs no second open.
  if (answered.ok() && answered.value()) co_return session;
  auto close = rt::spawn_blocking([session] { (void)session.close(); });
  // Waiting for the close keeps the probe session from overlapping with the session the caller
  // opens next.
  auto closed = co_await close;
  (void)closed;
  co_return std::nullopt;
}

}  // namespace

// ---- settings ---------------------------------------------------------------------------------

void set_zenoh_lease_ms(std::uint64_t ms) noexcept { g_lease_ms.store(ms, std::memory_order_relaxed); }
std::uint64_t zenoh_lease_ms() noexcept { return g_lease_ms.load(std::memory_order_relaxed); }

std::optional<std::string> scouting_address_from_env() {
  // The temporary string supplies the terminating null that getenv needs and lives until the call
  // has finished.
  return scouting_address_from_value(std::getenv(std::string(kScoutingAddressEnv).c_str()));
}

// An unset, blank or non-UTF-8 value is ignored silently, while one that does not parse or is not
// multicast is logged as a warning. All these cases return nothing, which leaves the default
// address in use.
std::optional<std::string> scouting_address_from_value(const char* raw) {
  if (raw == nullptr || !kivo_core::codec::valid_utf8(raw)) return std::nullopt;
  const std::string_view value = kivo_core::text::trim_ascii_white_space(raw);
  if (value.empty()) return std::nullopt;
  const auto addr = parse_socket_address(value);
  if (!addr) {
    KIVO_WARN(log_target::kZenohSession,
              "{}={} is not a valid ip:port ({}); falling back to the default multicast scouting address",
              kScoutingAddressEnv, value, kAddrSyntax);
    return std::nullopt;
  }
  if (!addr->is_multicast()) {
    KIVO_WARN(log_target::kZenohSession,
              "{}={} is not a multicast group address; falling back to the default multicast scouting address",
              kScoutingAddressEnv, value);
    return std::nullopt;
  }
  // The address is written out again from its bytes, so the configuration receives a uniform
  // spelling instead of the user's text.
  std::string text = addr->text();
  KIVO_INFO(log_target::kZenohSession, "multicast scouting address overridden to {} via {}", text, kScoutingAddressEnv);
  return text;
}

const std::optional<std::string>& scouting_address() {
  // The environment is read on the first call only. Later changes have no effect, and the messages
  // about the value are not repeated for every configuration.
  static const std::optional<std::string> address = scouting_address_from_env();
  return address;
}

std::optional<std::vector<std::string>> zenoh_device_endpoints(std::optional<std::string_view> locator) {
  return zenoh_device_endpoints(locator, std::getenv(std::string(kZenohProtoEnv).c_str()));
}

// The result has three forms: nothing without a locator, an empty list for a locator that is not
// UDP on the default port, and otherwise a list with one endpoint.
std::optional<std::vector<std::string>> zenoh_device_endpoints(std::optional<std::string_view> locator,
                                                               const char* proto) {
  if (!locator) return std::nullopt;
  if (!is_default_udp_endpoint(locator)) return std::vector<std::string>{};
  const std::string transport = proto != nullptr && kivo_core::codec::valid_utf8(proto) ? proto : "udp";
  if (transport != "udp") return std::vector<std::string>{fmt::format("{}/{}", transport, *locator)};
  std::string_view host = *locator;
  if (host.starts_with("udp/")) host.remove_prefix(4);
  host = host.substr(0, host.rfind(':'));
  return std::vector<std::string>{fmt::format("udp/{}:7447", host)};
}

// ---- configurations -------------------------------------------------------------------------

namespace detail {

std::vector<std::string> host_ipv4_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failed listing returns an empty list, so the configuration simply leaves the scouting
  // interface unset.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have no address at all, so the null test has to come before the family is
    // read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
    // The whole 127.x.x.x range is loopback, which does not lead to other hosts.
    if (bytes[0] == 127) continue;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

Result<zn::Config, ClientError> base_session_config_with(std::span<const std::string> ipv4_addresses) {
  zn::Config config;
  // The table below only views this text, so it needs a named variable that lives as long as the
  // table.
  const std::string lease = std::to_string(zenoh_lease_ms());
  const std::pair<std::string_view, std::string_view> fixed[] = {
      {"listen/endpoints", R"({ router: ["tcp/0.0.0.0:0"], peer: ["tcp/0.0.0.0:0"], client: [] })"},
      {"transport/unicast/lowlatency", "true"},
      {"transport/unicast/qos/enabled", "false"},
      {"transport/link/tx/lease", lease},
      {"transport/unicast/open_timeout", "2000"},
      {"transport/unicast/accept_timeout", "2000"},
  };
  // These labels pair with the table above by position. A new setting needs an entry at the same
  // index in both, since the loop is bounded by the size of the first.
  const std::string_view what[] = {"listen endpoints",
                                   "lowlatency config",
                                   "qos config",
                                   "lease config",
                                   "transport/unicast/open_timeout",
                                   "transport/unicast/accept_timeout"};
  for (std::size_t i = 0; i < std::size(fixed); ++i) {
    KIVO_TRY(set_key(config, fixed[i].first, fixed[i].second, what[i]));
  }
  KIVO_TRY(apply_scouting_address(config, scouting_address()));
  const std::string interfaces = join(ipv4_addresses, ",");
  // Without addresses the key is left out, so the library chooses the interface itself.
  if (!interfaces.empty()) {
    KIVO_TRY(set_key(config, "scouting/multicast/interface", zn::json5_quote(interfaces), "scouting interface"));
  }
  return config;
}

}  // namespace detail

// No address counts as success and leaves the configuration untouched.
Result<Unit, ClientError> apply_scouting_address(zn::Config& config, const std::optional<std::string>& address) {
  if (!address) return Unit{};
  return set_key(config, "scouting/multicast/address", zn::json5_quote(*address), "scouting address");
}

Result<zn::Config, ClientError> base_session_config() {
  // The addresses are listed anew on every call, so a configuration reflects the interfaces
  // present at that moment.
  const auto addresses = detail::host_ipv4_addresses();
  return detail::base_session_config_with(addresses);
}

// No mode is set here, so the library's default applies; only the router variant writes that key.
Result<zn::Config, ClientError> client_session_config(std::optional<std::string> endpoint_hint, bool scouting) {
  auto config = KIVO_TRY(base_session_config());
  KIVO_TRY(set_key(config, "scouting/multicast/enabled", scouting ? "true" : "false", "scouting"));
  if (endpoint_hint) {
    const std::string endpoints[] = {*endpoint_hint};
    KIVO_TRY(set_key(config, "connect/endpoints", zn::json5_quote_list(endpoints), "router endpoint"));
  }
  return config;
}

Result<zn::Config, ClientError> attach_probe_config(std::optional<std::string> endpoint_hint) {
  auto config = KIVO_TRY(client_session_config(std::move(endpoint_hint), true));
  // Scouting stays on, but both discovery paths may connect to routers only. That is the role a
  // process takes when it opens the device's endpoints itself, so the probe does not link up with
  // unrelated peers.
  for (const std::string_view key : {"scouting/multicast/autoconnect", "scouting/gossip/autoconnect"}) {
    KIVO_TRY(set_key(config, key, R"(["router"])", key));
  }
  return config;
}

Result<zn::Config, ClientError> router_session_config(std::optional<std::string> listen,
                                                      std::span<const std::string> connect_endpoints, bool scouting) {
  auto config = KIVO_TRY(base_session_config());
  KIVO_TRY(set_key(config, "mode", zn::json5_quote("router"), "router mode"));
  std::vector<std::string> listen_list;
  if (listen) listen_list.push_back(*listen);
  KIVO_TRY(set_key(config, "listen/endpoints", zn::json5_quote_list(listen_list), "listen endpoints"));
  if (!connect_endpoints.empty()) {
    KIVO_TRY(set_key(config, "connect/endpoints", zn::json5_quote_list(connect_endpoints), "connect endpoints"));
  }
  KIVO_TRY(set_key(config, "scouting/multicast/enabled", scouting ? "true" : "false", "scouting"));
  return config;
}

// ---- sessions -------------------------------------------------------------------------------

rt::Task<Result<zn::Session, ClientError>> open_session_with_timeout(zn::Config config) {
  // The open runs on a blocking thread; when the limit passes first, the session
  // it may still produce is dropped (and so closed) by that thread.
  auto opening =
      rt::spawn_blocking([config = std::move(config)]() mutable { return zn::Session::open(std::move(config)); });
  auto limited = rt::timeout(kSessionOpenLimit, opening);
  auto waited = co_await limited;
  // Three results are nested and unwrapped from the outside in: the time limit, the blocking task,
  // and the open itself. Each failure becomes a protocol error with its own text.
  if (!waited.ok()) {
    co_return kivo::err(protocol(fmt::format(
        "Zenoh session initialization timed out after {}s (possibly no multicast support in this environment)",
        kSessionOpenLimit.count())));
  }
  auto joined = std::move(waited).value();
  if (!joined.ok()) {
    const std::string why = joined.error().is_cancelled() ? "the open was cancelled" : joined.error().message;
    co_return kivo::err(protocol(fmt::format("Failed to open Zenoh session: {}", why)));
  }
  auto opened = std::move(joined).value();
  if (!opened.ok())
    co_return kivo::err(protocol(fmt::format("Failed to open Zenoh session: {}", opened.error().message)));
  co_return std::move(opened).value();
}

// Returns null while no session is stored and does not wait for an open in progress. The caller
// receives its own reference, so it can use the session after the lock is released.
std::shared_ptr<zn::Session> shared_session_if_open() {
  auto& cell = shared_cell();
  std::lock_guard lk(cell.m);
  return cell.session;
}

rt::Task<Result<std::shared_ptr<zn::Session>, ClientError>> open_zenoh_session() {
  // The common case returns here without touching the semaphore.
  if (auto open = shared_session_if_open()) co_return open;
  auto acquire = shared_cell().opener.acquire();
  auto permit = co_await acquire;
  // Another caller may have stored a session while this one waited for the permit. Without this
  // second look, each waiting caller would open a session of its own and replace the stored one.
  if (auto open = shared_session_if_open()) co_return open;
  // If this or the open fails, the cell stays empty, so the next caller tries again instead of
  // getting a remembered error.
  auto config = KIVO_CO_TRY(base_session_config());
  auto open = open_session_with_timeout(std::move(config));
  auto opened = co_await std::move(open);
  auto shared = KIVO_CO_TRY(std::move(opened));
  auto session = std::make_shared<zn::Session>(std::move(shared));
  {
    auto& cell = shared_cell();
    // The permit does not replace this lock, because shared_session_if_open reads the pointer
    // without holding a permit.
    std::lock_guard lk(cell.m);
    cell.session = session;
  }
  co_return session;
}

// The flag in the returned value is true for a session in the client role, including one from the
// probe, and false for a router.
rt::Task<Result<DeviceSession, ClientError>> open_device_session(DeviceSessionRequest request) {
  if (request.mode == AttachMode::Probe) {
    auto probe = attach_probe(request.endpoint_hint, request.sn_key);
    auto joined = co_await std::move(probe);
    if (joined) co_return DeviceSession{std::move(*joined), true};
  }

  // A probe that found nobody continues here as well: it becomes a router if there are endpoints
  // to connect to and a client otherwise.
  const bool client_role = request.mode == AttachMode::AttachOnly || request.connect_endpoints.empty();
  if (!client_role) {
    const std::vector<std::string> connect = request.connect_endpoints;
    // The builders run again after the coroutine has been suspended, so they hold copies of the
    // endpoints instead of references.
    auto router = [connect](std::optional<std::string> listen) -> ConfigBuilder {
      return [connect, listen](bool scouting) { return router_session_config(listen, connect, scouting); };
    };
    std::optional<std::string> listen;
    if (request.accept_client_attach) listen = request.listen;
    auto listening = open_with_scouting_fallback(router(listen));
    auto opened = co_await std::move(listening);
    // A failed listen should not cost the device connection, so the router is tried again without
    // it. Each call may open twice because of the scouting fallback, making up to four opens in
    // all. If everything fails, the caller gets the error of the run without listen.
    if (!opened.ok() && listen) {
      KIVO_WARN(log_target::kZenohSession,
                "router listen on {} failed ({}); continuing without listen — other local processes cannot "
                "client-attach to this device",
                *listen, opened.error().to_string());
      auto not_listening = open_with_scouting_fallback(router(std::nullopt));
      auto unlistened = co_await std::move(not_listening);
      auto session = KIVO_CO_TRY(std::move(unlistened));
      co_return DeviceSession{std::move(session), false};
    }
    auto session = KIVO_CO_TRY(std::move(opened));
    co_return DeviceSession{std::move(session), false};
  }

  // With a known endpoint the session can do without scouting, which makes the fallback useful
  // here.
  if (request.endpoint_hint) {
    const std::string hint = *request.endpoint_hint;
    auto hinted = open_with_scouting_fallback([hint](bool scouting) { return client_session_config(hint, scouting); });
    auto opened = co_await std::move(hinted);
    auto session = KIVO_CO_TRY(std::move(opened));
    co_return DeviceSession{std::move(session), true};
  }
  // Without a hint, scouting is the only way to find a router, so there is no second attempt with
  // it switched off.
  auto config = KIVO_CO_TRY(client_session_config(std::nullopt, true));
  auto open = open_session_with_timeout(std::move(config));
  auto opened = co_await std::move(open);
  auto session = KIVO_CO_TRY(std::move(opened));
  co_return DeviceSession{std::move(session), true};
}

}  // namespace kivo_client
