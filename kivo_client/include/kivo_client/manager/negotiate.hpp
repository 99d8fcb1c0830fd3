// Native capability negotiation: the node-type pages, then the node-list
// pages, fetched one request at a time over an established session, and the
// capability map built from them. Log target "kivo_client::manager".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "kivo_client/capability/map.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_core/result.hpp"

namespace kivo_client {
class ClientDevice;
}

namespace kivo_client::capability {

// A device that never reports its last page is given up after this many
// pages of one phase.
inline constexpr std::size_t kMaxCapabilityPages = 256;

// The session's request operation: sends one request frame and returns the
// response frame, whose message type it has checked against `expected_type`.
using PageRequestFn = std::function<kivo::Result<kivo_core::proto::WireFrame, ClientError>(
    const kivo_core::proto::WireFrame& request, std::uint8_t expected_type)>;

// Fetches both page phases under `session_id` (each request numbered from
// `page_request_counter`, fetch-and-add) and builds the map. Errors: the
// request's own error unchanged; Protocol with the serialize-error text when a
// request cannot be built, the deserialize-error text for a short or
// undecodable response, the server-error text for a non-zero status;
// Protocol "capability negotiation: page index mismatch (<phase>): requested
// <i>, got <j>" for a page other than the one asked for; Protocol
// "capability negotiation: too many pages (<phase>)" after
// kMaxCapabilityPages pages of one phase ("node types" or "node list").
kivo::Result<CapabilityMap, ClientError> fetch_native_capability(std::uint32_t session_id,
                                                                 std::atomic<std::uint16_t>& page_request_counter,
                                                                 const PageRequestFn& request);

// Negotiates the capability of a native device and replaces its map as a
// whole, then prefetches the rate capabilities and the hardware information.
// Does nothing for the other back-ends. Session(NotEstablished) when the
// connection is down; a failure leaves the previous map in place.
kivo::Result<kivo::Unit, ClientError> negotiate_capabilities(const std::shared_ptr<ClientDevice>& device);

}  // namespace kivo_client::capability
