// Native negotiation against the device emulator: page counts, what the map
// holds afterwards, the page bound, and the cases that leave the map alone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kivo_client/manager/negotiate.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_rt/log.hpp"
#include "manager/device_fixture.hpp"

namespace kivo_client::testing {
namespace {

namespace proto = kivo_core::proto;
using kivo::log::Level;

// `resources` GET resources "r0", "r1", ... on every one of `nodes` nodes
// ("" and "n1", "n2", ...).
std::string generated_profile(std::size_t resources, std::size_t nodes) {
  // Two lists grow side by side from the same node paths: the node objects for "nodes", and the
  // bare quoted paths that each resource repeats in its own "node" array. For two nodes they are
  // {"id": 0, "path": ""},{"id": 10, "path": "n1"} and "","n1".
  std::string node_list, node_paths;
  for (std::size_t i = 0; i < nodes; ++i) {
    const std::string path = i == 0 ? "" : fmt::format("n{}", i);
    // Ids go up in tens, so a node's id differs from its position for all but the first node, and
    // a mix-up of the two shows in the checks.
    node_list += fmt::format(R"({}{{"id": {}, "path": "{}"}})", i ? "," : "", i * 10, path);
    node_paths += fmt::format(R"({}"{}")", i ? "," : "", path);
  }
  std::string res;
  for (std::size_t k = 0; k < resources; ++k) {
    // Schema ids cycle through 0x0001 to 0x0004, as % binds before +: r0 gets 0x0001, r3 gets
    // 0x0004, r4 gets 0x0001 again.
    res += fmt::format(R"({}{{"path": "r{}", "access": ["get"], "schema_id": "0x{:04X}", "node": [{}]}})", k ? "," : "",
                       k, 0x0001 + k % 4, node_paths);
  }
  // Doubled braces are how fmt writes a literal one; the single {} take the node and resource
  // lists built above.
  return fmt::format(R"({{"name": "gen", "serial_number": "GEN1", "model": "gen", "device_type": 254,
    "device_class": 254, "firmware": "1.0.0", "nodes": [{}], "resources": [{}]}})",
                     node_list, res);
}

// Each case connects to a fresh emulator and reads the page requests that connecting itself
// caused, then checks the resulting map entry by entry. The counts follow from the page limits: 17
// nodes at 16 a page need 2 pages, 17 resources at 1 a page need 17.
TEST(NegotiateWithEmulator, PageCounts) {
  struct Case {
    const char* name;
    std::size_t resources, nodes, resources_per_page, nodes_per_page;
    std::size_t type_pages, node_pages;
  };
  // In the first case a limit of 0 resources per page still gives one page for all three
  // resources. In the second, 4 resources at 2 a page spread the single node type over two pages.
  const Case cases[] = {
      {"one page each", 3, 1, 0, 16, 1, 1},
      {"two pages each, one type split", 4, 17, 2, 16, 2, 2},
      {"seventeen pages each", 17, 17, 1, 1, 17, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = profile_options(generated_profile(c.resources, c.nodes));
    options.max_resources_per_page = c.resources_per_page;
    options.max_nodes_per_page = c.nodes_per_page;
    auto dev = connect_emulated(std::move(options));
    ASSERT_TRUE(dev);

    const auto type_requests = dev.sim->frames(kivo_devsim::is_rx(proto::msg::kNodeTypePage));
    const auto node_requests = dev.sim->frames(kivo_devsim::is_rx(proto::msg::kNodeListPage));
    ASSERT_EQ(type_requests.size(), c.type_pages);
    ASSERT_EQ(node_requests.size(), c.node_pages);
    // Request numbers count up from 1 across both phases; page indexes from 0 in each.
    std::uint16_t request_id = 1;
    // The order of the two lists matters, because request_id runs on from the type pages into the
    // node pages. In the second case the type requests carry 1 and 2 for pages 0 and 1, and the
    // node requests 3 and 4, again for pages 0 and 1.
    for (const auto* list : {&type_requests, &node_requests}) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        auto body = proto::decode_body<proto::PageReqBody>((*list)[i].payload());
        ASSERT_TRUE(body.ok());
        EXPECT_EQ(body->version, 1);
        EXPECT_EQ(body->request_id, request_id++);
        EXPECT_EQ(body->page_index, i);
      }
    }

    const auto map = dev.device->capabilities();
    // All nodes carry the same resources, so they share one type, even where its resources came on
    // several pages.
    EXPECT_EQ(map.node_types.size(), 1u);
    EXPECT_EQ(map.nodes.size(), c.nodes);
    // The map holds one entry per resource and node: 4 resources on 17 nodes give 68.
    ASSERT_EQ(map.resources.size(), c.resources * c.nodes);
    for (std::size_t n = 0; n < c.nodes; ++n) {
      for (std::size_t k = 0; k < c.resources; ++k) {
        // The first node's path is empty, so its resources appear without a leading slash: "r3"
        // there, "n2/r3" on the third node.
        const std::string path = n == 0 ? fmt::format("r{}", k) : fmt::format("n{}/r{}", n, k);
        const CapabilityEntry* e = map.find(path);
        ASSERT_NE(e, nullptr) << path;
        // Resource ids count from 1 in profile order and repeat on each node, so it takes the node
        // id as well to tell entries apart: "n2/r3" is resource 4 on node 20 with schema 0x0004.
        EXPECT_EQ(e->resource_id, k + 1) << path;
        EXPECT_EQ(e->node_id, n * 10) << path;
        EXPECT_EQ(e->schema_id, 0x0001 + k % 4) << path;
        EXPECT_TRUE(e->can_get());
      }
    }
  }
}

TEST(NegotiateWithEmulator, FillsTheMapAndPrefetchesCaches) {
  auto dev = connect_emulated();
  ASSERT_TRUE(dev);
  const auto map = dev.device->capabilities();
  ASSERT_NE(map.find("left/test_param"), nullptr);
  EXPECT_EQ(map.find("left/test_param")->node_id, 7);
  EXPECT_EQ(map.find("test_exec")->access, kivo_core::access::kExecute);
  EXPECT_EQ(map.find("test_param")->data_format, DataFormat::Postcard);
  // The connect-time prefetch ran.
  ASSERT_TRUE(map.rate_capabilities.has_value());
  EXPECT_EQ(map.hardware_info, (HardwareInfo{std::array<std::uint8_t, 3>{3, 1, 4}, 1}));
}

// Both resources are listed and readable, but their values do not decode. Connecting must still
// succeed, with both entries in the map and both cached values left empty.
TEST(NegotiateWithEmulator, PrefetchFailuresAreOnlyLogged) {
  // The capture has to be in place before connecting, since the expected lines are logged during
  // the connect.
  kivo::log::ScopedCapture cap(Level::Debug);
  auto dev = connect_emulated(R"({"name": "p", "serial_number": "P1", "model": "p", "device_type": 254,
    "device_class": 254, "firmware": "1.0.0", "nodes": [{"id": 0, "path": ""}],
    "resources": [{"path": "hw_version", "access": ["get"], "schema_id": "0x011B", "value_hex": "0102"},
                  {"path": "rate/capabilities", "access": ["get"], "schema_id": "0x0223", "value_hex": "05"}]})");
  ASSERT_TRUE(dev);
  const auto map = dev.device->capabilities();
  EXPECT_EQ(map.resources.size(), 2u);
  EXPECT_FALSE(map.rate_capabilities.has_value());
  EXPECT_FALSE(map.hardware_info.has_value());
  EXPECT_TRUE(cap->contains(Level::Debug, "kivo_client::manager",
                            "rate capabilities unavailable at connect, will retry on first use: "
                            "Protocol error: Payload deserialize error"));
  EXPECT_TRUE(cap->contains(Level::Debug, "kivo_client::manager",
                            "hardware capability unavailable at connect, will retry on first use: "
                            "Protocol error: Payload deserialize error"));
}

TEST(NegotiateWithEmulator, EndlessPagesStopAtTheFirstWrongIndexAndKeepTheMap) {
  auto dev = connect_emulated();
  ASSERT_TRUE(dev);
  const auto before = dev.device->capabilities();
  // Connecting has already negotiated once; without this its page requests would be counted with
  // those of the call below.
  dev.sim->clear_record();
  // Switched on after the connect, so that `before` is a map from a complete negotiation.
  dev.sim->set_endless_pages(true);

  auto r = capability::negotiate_capabilities(dev.device);
  ASSERT_FALSE(r.ok());
  // The emulator's endless pages count 0 to 253 and start over at 0.
  EXPECT_EQ(r.error(), ClientError(ClientError::Protocol{
                           "capability negotiation: page index mismatch (node types): requested 254, got 0"}));
  // Requests for pages 0 to 253 get the index they asked for and the one for 254 does not, which
  // makes 255 requests.
  EXPECT_EQ(dev.sim->count(kivo_devsim::is_rx(proto::msg::kNodeTypePage)), 255u);
  // Node pages are asked for after the type pages are complete, so a failure in the first phase
  // leaves none of these.
  EXPECT_EQ(dev.sim->count(kivo_devsim::is_rx(proto::msg::kNodeListPage)), 0u);
  EXPECT_EQ(dev.device->capabilities(), before);
}

TEST(NegotiateWithEmulator, FailedPageKeepsThePreviousMap) {
  auto dev = connect_emulated();
  ASSERT_TRUE(dev);
  const auto before = dev.device->capabilities();
  // The fault answers one node list page with status 12, the 0x000C in the expected text. The type
  // pages have arrived by then, so this is a failure halfway through, and the half already read
  // must not reach the map.
  dev.sim->add_fault({kivo_devsim::FaultKind::Status, proto::msg::kNodeListPageResp, 1, 12});
  auto r = capability::negotiate_capabilities(dev.device);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Protocol error: Device returned error: Device busy (0x000C)");
  EXPECT_EQ(dev.device->capabilities(), before);
}

TEST(NegotiateWithEmulator, NeedsAnEstablishedSession) {
  auto dev = connect_emulated(kDeviceProfile, false);
  ASSERT_TRUE(dev);
  {
    // The block ends the life of `connection` before negotiate_capabilities uses the same device
    // again.
    auto connection = dev.device->backend().native()->write();
    auto client = connection->prepare_disconnect();
    ASSERT_TRUE(device::ProtocolConnection::disconnect(std::move(client)).ok());
  }
  // The record now starts empty, so the zero count below speaks for this negotiation alone.
  dev.sim->clear_record();
  auto r = capability::negotiate_capabilities(dev.device);
  ASSERT_FALSE(r.ok());
  // get_if gives null for another kind of error; the assertion then prints the actual error
  // instead of following the pointer.
  const auto* session = r.error().get_if<ClientError::Session>();
  ASSERT_NE(session, nullptr) << r.error().to_string();
  EXPECT_TRUE(session->error.is<SessionError::NotEstablished>());
  // The missing session is noticed before anything is sent: no page request reaches the device.
  EXPECT_EQ(dev.sim->count(kivo_devsim::is_rx(proto::msg::kNodeTypePage)), 0u);
  EXPECT_TRUE(dev.device->resources().empty());
}

}  // namespace
}  // namespace kivo_client::testing
