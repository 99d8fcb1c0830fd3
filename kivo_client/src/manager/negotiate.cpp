/*
 * Learns what a device offers by paging through its node types and then its node list over the
 * native protocol, and installs the result on the device. negotiate_capabilities wraps the
 * connection's blocking request in a callback and passes it to fetch_native_capability, which runs
 * the same page loop for both phases and builds one map from the two lists. The map is replaced
 * only after both phases succeed, so a failure at any page leaves the device's current
 * capabilities untouched. The prefetches come last, once the connection guard is released.
 */
#include "kivo_client/manager/negotiate.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "kivo_client/backend/native/protocol_ops.hpp"
#include "kivo_client/capability/docs.hpp"
#include "kivo_client/frames.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::capability {

namespace {

namespace proto = kivo_core::proto;

ClientError protocol_error(ProtocolError e) { return ClientError::from_protocol_error(e); }

// One phase of page requests: asks for page 0, 1, 2, ... until the device's
// own index and count say the last page has come, handing every decoded page
// to `on_page`.
template <class Body, class OnPage>
kivo::Result<kivo::Unit, ClientError> fetch_pages(std::string_view phase, std::uint8_t request_type,
                                                  std::uint8_t response_type, std::uint32_t session_id,
                                                  std::atomic<std::uint16_t>& counter, const PageRequestFn& request,
                                                  OnPage&& on_page) {
  std::uint8_t index = 0;
  for (std::size_t pages = 0;; ++pages) {
    // Checked before the request goes out, so a phase sends at most kMaxCapabilityPages requests
    // even if the device's count never lets it end.
    if (pages == kMaxCapabilityPages) {
      return kivo::err(ClientError::Protocol{fmt::format("capability negotiation: too many pages ({})", phase)});
    }
    proto::PageReqBody body{};
    body.version = proto::kBodyVersion;
    // Both phases draw from the caller's counter, so ids run on from one phase to the next and
    // wrap to 0 after 65535. Relaxed order is enough because no other data is published through
    // it.
    body.request_id = counter.fetch_add(1, std::memory_order_relaxed);
    body.page_index = index;
    const auto frame = KIVO_TRY(build_body_frame(request_type, session_id, 0, 0, body).map_err(protocol_error));

    const auto response = KIVO_TRY(request(frame, response_type));
    const auto payload = response.payload();
    // The status is read before the full body is decoded, so a device's refusal is reported with
    // its own status code and not as a decoding failure.
    const auto status = proto::parse_status_prefix(payload);
    if (!status) return kivo::err(protocol_error(ProtocolError::DeserializeError{}));
    if (status->status != 0) return kivo::err(ClientError::from_status(status->status));
    auto page = proto::decode_response_body<Body>(payload);
    if (!page) return kivo::err(protocol_error(ProtocolError::DeserializeError{}));
    // A page other than the one asked for says nothing about the rest.
    if (page->current_index != index) {
      return kivo::err(
          ClientError::Protocol{fmt::format("capability negotiation: page index mismatch ({}): requested {}, got {}",
                                            phase, index, page->current_index)});
    }

    on_page(*page);
    // With a total_count of 3, page 0 gives 1 and page 1 gives 2, so the loop goes on; page 2
    // gives 3 >= 3 and ends it. A total_count of 0 ends the phase after its first page.
    if (static_cast<std::uint8_t>(page->current_index + 1) >= page->total_count) return kivo::Unit{};
    ++index;
  }
}

}  // namespace

// The entries gathered so far live in local vectors, so an error in either phase returns early and
// discards them: the caller gets a complete map or none.
kivo::Result<CapabilityMap, ClientError> fetch_native_capability(std::uint32_t session_id,
                                                                 std::atomic<std::uint16_t>& page_request_counter,
                                                                 const PageRequestFn& request) {
  KIVO_DEBUG(log_target::kManager, "Starting capability negotiation: fetching node types...");
  std::vector<ZenohNodeTypeEntry> node_types;
  KIVO_TRY(fetch_pages<proto::NodeTypeRespBody>(
      "node types", proto::msg::kNodeTypePage, proto::msg::kNodeTypePageResp, session_id, page_request_counter, request,
      [&](const proto::NodeTypeRespBody& body) {
        auto page = node_type_page_from_body(body);
        for (auto& t : page.node_types) {
          // Logged before the move below, which takes the resources out of the entry.
          KIVO_DEBUG(log_target::kManager, "capability page {}/{}: type_id={}, resources={}", page.current_index,
                     page.total_count, t.type_id, t.resources.size());
          node_types.push_back(std::move(t));
        }
        KIVO_DEBUG(log_target::kManager, "Received {} node types (index {}/{})", body.node_types.size(),
                   body.current_index, body.total_count);
      }));

  KIVO_DEBUG(log_target::kManager, "Fetching node list...");
  std::vector<ZenohNodeInfo> nodes;
  KIVO_TRY(fetch_pages<proto::NodeListRespBody>("node list", proto::msg::kNodeListPage, proto::msg::kNodeListPageResp,
                                                session_id, page_request_counter, request,
                                                [&](const proto::NodeListRespBody& body) {
                                                  auto page = node_list_page_from_body(body);
                                                  for (auto& n : page.nodes) nodes.push_back(std::move(n));
                                                  KIVO_DEBUG(log_target::kManager, "Received {} nodes (index {}/{})",
                                                             body.nodes.size(), body.current_index, body.total_count);
                                                }));

  CapabilityMap map = build_capability_map(std::move(node_types), std::move(nodes));
  KIVO_DEBUG(log_target::kManager, "Capability negotiation complete: {} node types, {} nodes, {} resources",
             map.node_types.size(), map.nodes.size(), map.resources.size());
  return map;
}

kivo::Result<kivo::Unit, ClientError> negotiate_capabilities(const std::shared_ptr<ClientDevice>& device) {
  // A device whose back-end has no native link counts as a success here, with its capabilities
  // left as they are and no prefetch started.
  auto* link = device->backend().native();
  if (!link) return kivo::Unit{};
  {
    // Held for the whole run: the connection is not torn down under the negotiation.
    const auto connection = link->read();
    const auto session_id = connection->session_id();
    if (!connection->is_connected() || !session_id)
      return kivo::err(device::protocol_client::session_not_established());
    // Capturing the guard by reference is sound because the callback is used only during the fetch
    // below, inside the guard's scope.
    const PageRequestFn request = [&connection](const proto::WireFrame& frame, std::uint8_t expected) {
      return connection->request_blocking(frame, expected);
    };
    auto map = KIVO_TRY(fetch_native_capability(*session_id, device->page_request_counter(), request));
    device->replace_capabilities(std::move(map));
  }
  device->prefetch_rate_capabilities();
  device->prefetch_hardware_info();
  return kivo::Unit{};
}

}  // namespace kivo_client::capability
