// The Zenoh connect of one device, as the client manager runs it on a thread
// of its own: open the device's session (router or client-attach role), read
// the capability summary through the query proxy and, when it announces
// paging, the node-type and node pages (JSON or postcard), and build the
// capability map. The runtime built for the connect is handed back: the
// device's back-end keeps it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/capability/docs.hpp"
#include "kivo_client/capability/map.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/zenoh/proxy.hpp"
#include "kivo_client/zenoh/session.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_client {

struct ZenohConnectRequest {
  std::string key;                                    // name with '.' replaced by '_'
  std::optional<std::vector<std::string>> endpoints;  // none: attach to an existing session
  std::optional<std::string> endpoint_hint;
  bool accept_client_attach = false;
  AttachMode mode = AttachMode::Probe;
};

struct ZenohConnectOutcome {
  std::shared_ptr<kivo::zenoh::Session> session;
  bool client_attach = false;  // false: router role
  CapabilityMap capability;
  ZenohCapabilityResponse summary;
  std::shared_ptr<kivo::rt::Runtime> runtime;  // the connect's runtime, for the back-end
  std::string key;                             // the request's key
};

// The request for a name and an optional locator ("zenoh://SN", "10.0.0.5:7447",
// "udp/10.0.0.5:7447"), with the endpoints that zenoh_device_endpoints gives.
ZenohConnectRequest zenoh_connect_request(std::string_view name, std::optional<std::string_view> locator,
                                          AttachMode mode, std::optional<std::string> endpoint_hint,
                                          bool accept_client_attach);

// Runs the whole connect on a runtime it builds; blocks the calling thread.
kivo::Result<ZenohConnectOutcome, ClientError> connect_zenoh_worker(ZenohConnectRequest request);

// The connect of one device in one call: the request for the name and
// locator, run by connect_zenoh_worker on a thread of its own (so the caller
// may itself be inside a runtime).
kivo::Result<ZenohConnectOutcome, ClientError> connect_zenoh_device(std::string_view name,
                                                                    std::optional<std::string_view> locator,
                                                                    AttachMode mode,
                                                                    std::optional<std::string> endpoint_hint,
                                                                    bool accept_client_attach);

// The capability of a device whose session is open: summary, then pages.
kivo::rt::Task<kivo::Result<std::pair<CapabilityMap, ZenohCapabilityResponse>, ClientError>> read_zenoh_capability(
    ZenohProxy proxy);

}  // namespace kivo_client
