// The Zenoh connect against the Zenoh device emulator in another process,
// inside a private network namespace (the router session scouts and the
// emulator takes the device port 7447 on loopback).
#include "kivo_client/zenoh/connect.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kivo_core/protocol/bodies.hpp"
#include "kivo_testing/client/zdevsim_process.hpp"
#include "kivo_testing/hex.hpp"

#ifdef KIVO_ZDEVSIM

namespace kivo_client {
namespace {

using kivo_testing::to_hex;

using testing::ZDevsim;

// Builds the reply to the summary query in one of two forms. Without a flag the summary carries
// its own resource and node list, so one reply describes the whole device. With a flag it holds
// just the identity and the flag, and the tests that pass one supply the lists as separate pages.
std::string summary_json(std::optional<std::uint8_t> flag) {
  ZenohCapabilityResponse r;
  r.device_id = 0x2A;
  r.firmware_version = "1.2.3";
  r.serial_number = "ZC.01";
  r.flag = flag;
  // The lists stay empty when a flag is set, so whatever a paged test finds in the capability map
  // must have come from the pages.
  if (!flag) {
    ZenohCapabilityEntry e;
    e.path = "imu/rate";
    e.can_get = e.can_set = true;
    e.serde_format = "postcard";
    r.resources = {e};
    r.nodes = {ZenohNodeEntry{"imu"}};
  }
  return to_json(r);
}

// One page of node types with a single type whose id equals the page index. Pages 0 and 1
// therefore describe types 0 and 1, and a client that read the same page twice would not end up
// with two types.
std::string node_type_page_json(std::uint8_t index, std::uint8_t count) {
  ZenohNodeTypePage p;
  p.current_index = index;
  p.total_count = count;
  ZenohNodeTypeEntry t;
  t.type_id = index;
  // The 7 in "rate" is deliberate: it is not a priority the client keeps, and JsonPages checks
  // that it comes out as 2.
  t.resources = {ZenohResourceInfo{1, "rate", 3, 0, 7, false}, ZenohResourceInfo{2, "data", 1, 0, 2, false}};
  p.node_types = {t};
  return to_json(p);
}

// One page of nodes that refer to their type by id: "imu" is of type 0 and "hand" of type 1. Both
// ids must match types served by node_type_page_json, because a node's resources come from its
// type.
std::string node_page_json(std::uint8_t index, std::uint8_t count) {
  ZenohNodeListPage p;
  p.current_index = index;
  p.total_count = count;
  p.nodes = {ZenohNodeInfo{1, 0, "imu"}, ZenohNodeInfo{2, 1, "hand"}};
  return to_json(p);
}

// Holds the emulator process and the connect result for one test. A test starts the device, loads
// its replies and then connects, in that order, since the connect reads the capability while it
// runs. A session left in outcome_ is closed in TearDown, while device_ is still alive.
class ZenohConnectTest : public ::testing::Test {
 protected:
  // The tests run with KIVO_ZENOH_PROTO=tcp (kTcpDevices), which makes the
  // emulator on the device port the device endpoint.
  static constexpr std::string_view kTcpDevices = "KIVO_ZENOH_PROTO=tcp";
  // Checks the variable before starting, because without tcp the client would look for the device
  // over UDP and not reach this endpoint. The emulator is named "ZC_01", the key form of the
  // serial number "ZC.01" that the tests connect with.
  void start_device() {
    ASSERT_STREQ(std::getenv("KIVO_ZENOH_PROTO"), "tcp");
    device_ = std::make_unique<ZDevsim>("ZC_01", "tcp/127.0.0.1:7447");
  }
  kivo::Result<ZenohConnectOutcome, ClientError> connect_router() {
    return connect_zenoh_worker(
        zenoh_connect_request("ZC.01", std::string_view("127.0.0.1:7447"), AttachMode::NoProbe, std::nullopt, false));
  }
  // Runs after a failed assertion too, so outcome_ may still be empty when the test stopped before
  // storing a result.
  void TearDown() override {
    if (outcome_ && outcome_->session) (void)outcome_->session->close();
  }
  std::unique_ptr<ZDevsim> device_;
  std::optional<ZenohConnectOutcome> outcome_;
};

// Connects twice to the same emulator, first as router and then as client, and expects the same
// one-resource capability from both.
TEST_F(ZenohConnectTest, RouterAndClientAttachRolesWithTheSummaryForm) {
  // Has to come before start_device, which checks that the variable is already set.
  KIVO_IN_PRIVATE_NETWORK_WITH_ENV(kTcpDevices);
  start_device();
  // The command names the query parameters to answer and gives the payload in hex. Waiting for
  // "ok" makes sure the reply is in place before the client asks for it.
  ASSERT_EQ(device_->command("capability kind=summary " + to_hex(summary_json(std::nullopt))), "ok");

  auto router = connect_router();
  ASSERT_TRUE(router.ok()) << router.error().to_string();
  EXPECT_FALSE(router.value().client_attach);
  EXPECT_EQ(router.value().summary.device_id, 0x2A);
  ASSERT_EQ(router.value().capability.resources.size(), 1u);
  EXPECT_EQ(router.value().capability.resources[0].path, "imu/rate");
  EXPECT_TRUE(router.value().runtime != nullptr);
  (void)router.value().session->close();

  auto attached = connect_zenoh_worker(
      zenoh_connect_request("ZC.01", std::string_view("zenoh://ZC_01"), AttachMode::Probe, device_->endpoint(), false));
  ASSERT_TRUE(attached.ok()) << attached.error().to_string();
  EXPECT_TRUE(attached.value().client_attach);
  EXPECT_EQ(attached.value().capability.resources.size(), 1u);
  outcome_ = std::move(attached).value();
}

TEST_F(ZenohConnectTest, JsonPages) {
  KIVO_IN_PRIVATE_NETWORK_WITH_ENV(kTcpDevices);
  start_device();
  ASSERT_EQ(device_->command("capability kind=summary " + to_hex(summary_json(kCapabilityPagesJson))), "ok");
  // Both type pages announce a total of 2, which is what makes the client go on from index 0 to
  // index 1. The node list announces 1 and ends after its first page.
  ASSERT_EQ(device_->command("capability kind=node_types&index=0 " + to_hex(node_type_page_json(0, 2))), "ok");
  ASSERT_EQ(device_->command("capability kind=node_types&index=1 " + to_hex(node_type_page_json(1, 2))), "ok");
  ASSERT_EQ(device_->command("capability kind=nodes&index=0 " + to_hex(node_page_json(0, 1))), "ok");
  auto r = connect_router();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& map = r.value().capability;
  EXPECT_EQ(map.node_types.size(), 2u);
  EXPECT_EQ(map.nodes.size(), 2u);
  // Resources are counted per node, not per type: 2 nodes with 2 resources each give 4. A path is
  // the node name followed by the resource name, as in "hand/data".
  EXPECT_EQ(map.resources.size(), 4u);
  ASSERT_TRUE(map.find("imu/rate"));
  ASSERT_TRUE(map.find("hand/data"));
  EXPECT_EQ(map.node_types.at(0).resources[0].default_priority, 2);  // 7 reads as normal
  outcome_ = std::move(r).value();
}

// The same paging with binary bodies. Node 9, "glove", refers to type 3, whose one resource is
// "rate", so the joined map must hold exactly "glove/rate".
TEST_F(ZenohConnectTest, PostcardPages) {
  KIVO_IN_PRIVATE_NETWORK_WITH_ENV(kTcpDevices);
  start_device();
  namespace proto = kivo_core::proto;
  proto::NodeTypeRespBody types;
  types.total_count = 1;
  types.current_index = 0;
  proto::NodeTypeInfo info;
  info.type_id = 3;
  info.resources.push_back(kivo_core::ResourceInfo::make(1, "rate", 3, 0, kivo_core::ResourcePriority::Normal));
  types.node_types.push_back(info);
  proto::NodeListRespBody nodes;
  nodes.total_count = 1;
  nodes.current_index = 0;
  nodes.nodes.push_back(proto::NodeInfo::make(9, 3, "glove"));
  std::vector<std::uint8_t> buf(512);
  auto n = proto::encode_body(types, buf);
  ASSERT_TRUE(n.ok());
  // Copies the encoded bytes out now, because the next encode_body writes into the same buffer. n
  // is the encoded length; the rest of the 512 bytes must not be sent.
  const std::vector<std::uint8_t> types_bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()));
  n = proto::encode_body(nodes, buf);
  ASSERT_TRUE(n.ok());
  const std::vector<std::uint8_t> nodes_bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()));

  // The summary itself is still JSON; its flag tells the client to read the pages that follow as
  // postcard.
  ASSERT_EQ(device_->command("capability kind=summary " + to_hex(summary_json(kCapabilityPagesPostcard))), "ok");
  ASSERT_EQ(device_->command("capability kind=node_types&index=0 " + to_hex(types_bytes)), "ok");
  ASSERT_EQ(device_->command("capability kind=nodes&index=0 " + to_hex(nodes_bytes)), "ok");
  auto r = connect_router();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r.value().capability.resources.size(), 1u);
  EXPECT_EQ(r.value().capability.resources[0].path, "glove/rate");
  outcome_ = std::move(r).value();
}

// The page stored for index 0 claims to be index 1. The client must compare the index inside the
// page with the one it requested and fail the connect, rather than build a map from the wrong
// page.
TEST_F(ZenohConnectTest, PageIndexMismatchFailsTheConnect) {
  KIVO_IN_PRIVATE_NETWORK_WITH_ENV(kTcpDevices);
  start_device();
  ASSERT_EQ(device_->command("capability kind=summary " + to_hex(summary_json(kCapabilityPagesJson))), "ok");
  ASSERT_EQ(device_->command("capability kind=node_types&index=0 " + to_hex(node_type_page_json(1, 2))), "ok");
  auto r = connect_router();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            ClientError(ClientError::Protocol{"Zenoh capability node_types page index mismatch: requested 0, got 1"}));
}

}  // namespace
}  // namespace kivo_client

#endif
