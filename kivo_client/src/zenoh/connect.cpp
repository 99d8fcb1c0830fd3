/*
 * Opens a Zenoh session to a device and reads its capability map before handing the connection
 * over. connect_zenoh_device builds a request and runs connect_zenoh_worker on a separate thread;
 * the worker drives connect_task on a runtime of its own. That task opens the session and then
 * calls read_zenoh_capability, which takes a plain summary as it is or fetches node type pages
 * followed by node pages. Failures at each stage end up as a ClientError::Protocol with a text
 * naming the stage. The outcome carries the runtime together with the session.
 */
#include "kivo_client/zenoh/connect.hpp"

#include <fmt/format.h>

#include <utility>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/time.hpp"
#include "runtimes/own_runtime.hpp"

namespace kivo_client {

namespace rt = kivo::rt;
namespace zn = kivo::zenoh;

namespace {

ClientError connect_failure(std::string text) { return ClientError::Protocol{std::move(text)}; }

// Works on its own copy of the proxy, so the caller's retry settings are unaffected. Waits are a
// constant 1500 ms.
ZenohProxy fixed(ZenohProxy proxy, std::uint32_t retries) {
  proxy.backoff = RetryBackoff::Fixed;
  proxy.base_delay_ms = 1500;
  proxy.max_retries = retries;
  return proxy;
}

// One decoded page: its index, its count and its entries.
template <class Entry>
struct Page {
  std::uint8_t index = 0;
  std::uint8_t count = 0;
  std::vector<Entry> entries;
};

// Both encodings end in the same page type. The index argument only serves error texts here;
// read_pages compares it with the index in the page.
kivo::Result<Page<ZenohNodeTypeEntry>, ClientError> decode_node_types(const std::vector<std::uint8_t>& bytes,
                                                                      std::uint8_t encoding, std::uint8_t index) {
  ZenohNodeTypePage page;
  if (encoding == kCapabilityPagesJson) {
    auto parsed = from_json<ZenohNodeTypePage>(std::span<const std::uint8_t>(bytes));
    if (!parsed.ok()) {
      return kivo::err(connect_failure(
          fmt::format("Failed to parse Zenoh capability node_types page {}: {}", index, parsed.error().text())));
    }
    page = std::move(parsed).value();
  } else if (encoding == kCapabilityPagesPostcard) {
    auto body = kivo_core::proto::decode_body<kivo_core::proto::NodeTypeRespBody>(bytes);
    if (!body.ok()) {
      return kivo::err(
          connect_failure(fmt::format("Failed to parse Zenoh capability node_types page {} as postcard: {}", index,
                                      kivo_core::to_string(body.error()))));
    }
    page = node_type_page_from_body(body.value());
  } else {
    return kivo::err(
        connect_failure(fmt::format("Unsupported Zenoh capability node_types page encoding {}", encoding)));
  }
  // Copied out first because the page is moved away in the next statement.
  const auto got = page.current_index, count = page.total_count;
  return Page<ZenohNodeTypeEntry>{got, count, take_node_types(std::move(page))};
}

kivo::Result<Page<ZenohNodeInfo>, ClientError> decode_nodes(const std::vector<std::uint8_t>& bytes,
                                                            std::uint8_t encoding, std::uint8_t index) {
  ZenohNodeListPage page;
  if (encoding == kCapabilityPagesJson) {
    auto parsed = from_json<ZenohNodeListPage>(std::span<const std::uint8_t>(bytes));
    if (!parsed.ok()) {
      return kivo::err(connect_failure(
          fmt::format("Failed to parse Zenoh capability nodes page {}: {}", index, parsed.error().text())));
    }
    page = std::move(parsed).value();
  } else {
    // Any encoding other than JSON is taken as postcard. read_zenoh_capability fetches the node
    // type pages first with the same encoding, and decode_node_types refuses unknown values, so
    // none arrive here.
    auto body = kivo_core::proto::decode_body<kivo_core::proto::NodeListRespBody>(bytes);
    if (!body.ok()) {
      return kivo::err(connect_failure(fmt::format("Failed to parse Zenoh capability nodes page {} as postcard: {}",
                                                   index, kivo_core::to_string(body.error()))));
    }
    page = node_list_page_from_body(body.value());
  }
  return Page<ZenohNodeInfo>{page.current_index, page.total_count, std::move(page.nodes)};
}

// Every page of one kind, from index 0 until the count says it was the last.
template <class Entry>
rt::Task<kivo::Result<std::vector<Entry>, ClientError>> read_pages(ZenohProxy proxy, std::string kind,
                                                                   std::uint8_t encoding) {
  // Proxy and kind are taken by value so that they live in the coroutine frame across each
  // suspension.
  std::vector<Entry> all;
  for (std::uint8_t index = 0;;) {
    auto q = zenoh_proxy::capability_page(proxy, kind, index);
    auto got = co_await std::move(q);
    if (!got.ok()) {
      co_return kivo::err(connect_failure(
          fmt::format("Failed to get Zenoh capability {} page {}: {}", kind, index, got.error().to_string())));
    }
    // The placeholder error merely gives the variable a value; one of the two branches below
    // replaces it.
    kivo::Result<Page<Entry>, ClientError> decoded = kivo::err(connect_failure(""));
    if constexpr (std::is_same_v<Entry, ZenohNodeTypeEntry>) {
      decoded = decode_node_types(got.value(), encoding, index);
    } else {
      decoded = decode_nodes(got.value(), encoding, index);
    }
    auto page = KIVO_CO_TRY(std::move(decoded));
    // A reply for another index would duplicate or lose entries, so it ends the whole read.
    if (page.index != index) {
      co_return kivo::err(connect_failure(
          fmt::format("Zenoh capability {} page index mismatch: requested {}, got {}", kind, index, page.index)));
    }
    for (auto& e : page.entries) all.push_back(std::move(e));
    const std::uint8_t count = page.count;
    const std::uint8_t next = index == 255 ? 255 : static_cast<std::uint8_t>(index + 1);
    // With a count of 3, next is 1, 2 and then 3, which stops after page 2. A count of 0 stops
    // after the first page. The latest page's count decides, and since a count is at most 255, the
    // loop ends at index 254 at the latest.
    if (count == 0 || next >= count) break;
    index = next;
  }
  co_return all;
}

// Request endpoints select the branch: with them the session connects using the requested mode,
// without them it may only attach. Either way, the connection counts as successful only once the
// capabilities have been read.
rt::Task<kivo::Result<ZenohConnectOutcome, ClientError>> connect_task(ZenohConnectRequest request) {
  ZenohConnectOutcome out;
  if (request.endpoints) {
    DeviceSessionRequest open;
    open.endpoint_hint = request.endpoint_hint;
    // Port 0 lets the system pick a free port, on all IPv4 interfaces.
    open.listen = "tcp/0.0.0.0:0";
    open.connect_endpoints = *request.endpoints;
    open.sn_key = request.key;
    open.mode = request.mode;
    open.accept_client_attach = request.accept_client_attach;
    auto opening = open_device_session(std::move(open));
    auto opened = co_await std::move(opening);
    if (!opened.ok())
      co_return kivo::err(connect_failure("Zenoh native connect failed: " + opened.error().to_string()));
    // Has to be read before the next line moves the opened value.
    out.client_attach = opened.value().client_attach;
    out.session = std::make_shared<zn::Session>(std::move(opened).value().session);
  } else {
    DeviceSessionRequest open;
    open.endpoint_hint = request.endpoint_hint;
    open.sn_key = request.key;
    // The mode and accept_client_attach of the request are not used on this path.
    open.mode = AttachMode::AttachOnly;
    auto opening = open_device_session(std::move(open));
    auto opened = co_await std::move(opening);
    if (!opened.ok()) co_return kivo::err(connect_failure("Zenoh session init failed: " + opened.error().to_string()));
    out.client_attach = true;
    out.session = std::make_shared<zn::Session>(std::move(opened).value().session);
  }
  auto reading = read_zenoh_capability(ZenohProxy::make(out.session, request.key));
  auto read = co_await std::move(reading);
  // The session is already open at this point, so it is closed explicitly before the error is
  // returned.
  if (!read.ok()) {
    (void)out.session->close();
    co_return kivo::err(std::move(read).error());
  }
  out.capability = std::move(read.value().first);
  out.summary = std::move(read.value().second);
  co_return out;
}

}  // namespace

ZenohConnectRequest zenoh_connect_request(std::string_view name, std::optional<std::string_view> locator,
                                          AttachMode mode, std::optional<std::string> endpoint_hint,
                                          bool accept_client_attach) {
  ZenohConnectRequest r;
  r.key = replace_dots_with_underscores(name);
  // Whether this yields endpoints decides which way connect_task opens the session.
  r.endpoints = zenoh_device_endpoints(locator);
  r.endpoint_hint = std::move(endpoint_hint);
  r.accept_client_attach = accept_client_attach;
  r.mode = mode;
  return r;
}

rt::Task<kivo::Result<std::pair<CapabilityMap, ZenohCapabilityResponse>, ClientError>> read_zenoh_capability(
    ZenohProxy proxy) {
  // The first query goes out with no retries in the proxy, bounded by a deadline 15 seconds from
  // now.
  auto asking = zenoh_proxy::capability(fixed(proxy, 0), rt::Clock::now() + std::chrono::seconds(15),
                                        std::chrono::milliseconds(1500));
  auto asked = co_await std::move(asking);
  if (!asked.ok()) co_return kivo::err(connect_failure("Failed to get Zenoh capabilities: " + asked.error()));
  std::vector<zn::Bytes> pages;
  for (auto& p : asked.value()) pages.emplace_back(std::move(p));
  auto summary = KIVO_CO_TRY(capability::merge_capability_pages(pages));
  // Without a flag the summary already lists resources and nodes, so no further queries are made.
  // With one, the flag's value is the encoding of the pages to fetch.
  if (!summary.flag) {
    auto map = capability::build_capability_map_from_summary(summary.resources, summary.nodes);
    co_return std::make_pair(std::move(map), std::move(summary));
  }
  // Each page request may be retried three times, 1500 ms apart, as one lost page would fail the
  // whole read.
  const auto page_proxy = fixed(proxy, 3);
  auto types_reading = read_pages<ZenohNodeTypeEntry>(page_proxy, "node_types", *summary.flag);
  auto types_read = co_await std::move(types_reading);
  auto types = KIVO_CO_TRY(std::move(types_read));
  auto nodes_reading = read_pages<ZenohNodeInfo>(page_proxy, "nodes", *summary.flag);
  auto nodes_read = co_await std::move(nodes_reading);
  auto nodes = KIVO_CO_TRY(std::move(nodes_read));
  auto map = capability::build_capability_map(std::move(types), std::move(nodes));
  co_return std::make_pair(std::move(map), std::move(summary));
}

// Must run on a thread that may block, since it waits for the connect task to finish.
kivo::Result<ZenohConnectOutcome, ClientError> connect_zenoh_worker(ZenohConnectRequest request) {
  // Copied because the request is moved into the task, while the outcome needs the key afterwards.
  std::string key = request.key;
  std::shared_ptr<rt::Runtime> runtime;
  auto done = detail::block_on_own_runtime(connect_task(std::move(request)), {"kivo-zenoh-connect", 0, 64}, &runtime);
  // Two layers of failure are kept apart: this one concerns the runtime or its thread, and the
  // inner result unwrapped below carries errors of the connect task itself.
  if (!done.ok()) {
    if (done.error().kind == detail::OwnRuntimeError::Kind::Build) {
      return kivo::err(connect_failure("Failed to create runtime: " + done.error().message));
    }
    return kivo::err(connect_failure("Zenoh connect thread panicked"));
  }
  auto out = KIVO_TRY(std::move(done).value());
  // Storing the runtime in the outcome keeps it alive after this function returns, alongside the
  // session that was opened on it.
  out.runtime = std::move(runtime);
  out.key = std::move(key);
  KIVO_DEBUG(log_target::kManager, "Zenoh connect: {}", out.client_attach ? "client-attach role" : "router role");
  return out;
}

kivo::Result<ZenohConnectOutcome, ClientError> connect_zenoh_device(std::string_view name,
                                                                    std::optional<std::string_view> locator,
                                                                    AttachMode mode,
                                                                    std::optional<std::string> endpoint_hint,
                                                                    bool accept_client_attach) {
  auto request = zenoh_connect_request(name, locator, mode, std::move(endpoint_hint), accept_client_attach);
  // The lambda refers to the local request and moves from it, so it can run only once and must
  // finish before this function returns. An empty outcome means that the thread ended without a
  // result.
  auto outcome =
      detail::run_on_own_thread(log_target::kManager, [&request] { return connect_zenoh_worker(std::move(request)); });
  if (!outcome) return kivo::err(connect_failure("Zenoh connect thread panicked"));
  return std::move(*outcome);
}

}  // namespace kivo_client
