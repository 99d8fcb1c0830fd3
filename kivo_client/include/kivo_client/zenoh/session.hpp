// Zenoh sessions of the device client: the configurations it builds, the
// process-wide lease and scouting settings, opening with a time limit, the
// process-wide shared session, and the per-device session with its role
// choice (join a device another local process already shares, or become the
// router that other local processes attach to).
//
// Log target: kivo_client::zenoh::session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/error/client_error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_zenoh/config.hpp"
#include "kivo_zenoh/session.hpp"

namespace kivo_client {

// Moves multicast scouting to another group ("239.1.2.3:7446", "[ff02::1]:7446").
inline constexpr std::string_view kScoutingAddressEnv = "KIVO_ZENOH_SCOUTING_ADDRESS";

// Every open of a session is given this long.
inline constexpr std::chrono::seconds kSessionOpenLimit{3};
// The attach probe waits this long for another process's alive token.
inline constexpr std::chrono::milliseconds kAttachProbeWait{1500};

// ---- settings -------------------------------------------------------------------

// The transport lease written into every configuration built afterwards (and
// the close limit of owned sessions). Starts at 3000.
void set_zenoh_lease_ms(std::uint64_t ms) noexcept;
std::uint64_t zenoh_lease_ms() noexcept;

// The multicast scouting group that replaces the default one: read from
// KIVO_ZENOH_SCOUTING_ADDRESS by the first call, then kept for the life of the
// process.
const std::optional<std::string>& scouting_address();
// Reads KIVO_ZENOH_SCOUTING_ADDRESS now: the group in its normal text form, or
// nothing (unset, blank, not an ip:port, not a multicast group; the last two
// are logged as warnings).
std::optional<std::string> scouting_address_from_env();
// The same for a given value of KIVO_ZENOH_SCOUTING_ADDRESS (null: unset).
std::optional<std::string> scouting_address_from_value(const char* value);

// Transport of a device's Zenoh endpoint ("udp" unless set).
inline constexpr std::string_view kZenohProtoEnv = "KIVO_ZENOH_PROTO";

// The device endpoints a Zenoh connect gives the router, from the device's
// locator: nothing without a locator (attach to a session that exists); an empty
// list for a locator that is not the device's default UDP endpoint
// (is_default_udp_endpoint); otherwise one endpoint, "udp/<host>:7447" with the
// locator's host, or "<KIVO_ZENOH_PROTO>/<locator>" when that names another transport.
std::optional<std::vector<std::string>> zenoh_device_endpoints(std::optional<std::string_view> locator);
// The same for a given value of KIVO_ZENOH_PROTO (null: unset).
std::optional<std::vector<std::string>> zenoh_device_endpoints(std::optional<std::string_view> locator,
                                                               const char* proto);

// ---- configurations ---------------------------------------------------------------
// Each fails with ClientError::Protocol naming the refused key ("Failed to set
// lease config: ...").

// Default configuration plus: listen endpoints per mode, low latency, QoS off,
// lease, open and accept timeouts, the scouting address override and the
// scouting interfaces (the host's non-loopback IPv4 addresses).
kivo::Result<kivo::zenoh::Config, ClientError> base_session_config();
// Base, scouting on or off, and the hint as the only connect endpoint.
kivo::Result<kivo::zenoh::Config, ClientError> client_session_config(std::optional<std::string> endpoint_hint,
                                                                     bool scouting);
// Client configuration with scouting that connects automatically to routers only.
kivo::Result<kivo::zenoh::Config, ClientError> attach_probe_config(std::optional<std::string> endpoint_hint);
// Base in router mode: listens on `listen` only (nowhere without one) and
// connects to the device's endpoints.
kivo::Result<kivo::zenoh::Config, ClientError> router_session_config(std::optional<std::string> listen,
                                                                     std::span<const std::string> connect_endpoints,
                                                                     bool scouting);
// Sets the multicast scouting group when one is given.
kivo::Result<kivo::Unit, ClientError> apply_scouting_address(kivo::zenoh::Config& config,
                                                             const std::optional<std::string>& address);

namespace detail {
// base_session_config with the scouting interfaces taken from `ipv4_addresses`
// instead of the host's interfaces.
kivo::Result<kivo::zenoh::Config, ClientError> base_session_config_with(std::span<const std::string> ipv4_addresses);
// The host's IPv4 addresses that are not loopback, in listing order.
std::vector<std::string> host_ipv4_addresses();
}  // namespace detail

// ---- sessions ---------------------------------------------------------------------

// Opens a session within kSessionOpenLimit. A session whose open finishes after
// the limit is closed as soon as it is open.
kivo::rt::Task<kivo::Result<kivo::zenoh::Session, ClientError>> open_session_with_timeout(kivo::zenoh::Config config);

// The process-wide session, opened from base_session_config on first use. Only
// one caller opens at a time; a failed open leaves it for the next caller to try.
kivo::rt::Task<kivo::Result<std::shared_ptr<kivo::zenoh::Session>, ClientError>> open_zenoh_session();
// The process-wide session if it has been opened.
std::shared_ptr<kivo::zenoh::Session> shared_session_if_open();

enum class AttachMode : std::uint8_t {
  Probe = 0,       // join a process that already shares the device when there is one
  NoProbe = 1,     // skip that search
  AttachOnly = 2,  // never take the router role
};

struct DeviceSessionRequest {
  std::optional<std::string> endpoint_hint;    // explicit endpoint for the client role and the probe
  std::string listen;                          // the router's listen endpoint ("tcp/0.0.0.0:0")
  std::vector<std::string> connect_endpoints;  // the device's endpoints; empty: client role
  std::string sn_key;                          // key form of the serial number
  AttachMode mode = AttachMode::Probe;
  bool accept_client_attach = false;  // router: listen so that other processes can attach
};

struct DeviceSession {
  kivo::zenoh::Session session;
  // True when the session joined a device shared by another process, or took
  // the client role; false for the router role.
  bool client_attach = false;
};

// Opens the session of one device: the attach probe (mode Probe), then the
// router role (device endpoints, not AttachOnly) with its fallbacks, or the
// client role.
kivo::rt::Task<kivo::Result<DeviceSession, ClientError>> open_device_session(DeviceSessionRequest request);

}  // namespace kivo_client
