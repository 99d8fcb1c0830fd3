// The page loop of the native negotiation against a scripted device: what is
// asked for, when it stops, and how each kind of bad answer is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "kivo_client/manager/negotiate.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client::capability {
namespace {

namespace proto = kivo_core::proto;
using kivo::log::Level;

// A response payload: status prefix and body bytes.
std::vector<std::uint8_t> payload(std::uint16_t status, const std::vector<std::uint8_t>& body) {
  // Builds a three-byte prefix with the status low byte first, then the body: payload(12, {})
  // gives 0C 00 01. An empty body leaves just the prefix.
  std::vector<std::uint8_t> out(3 + body.size());
  out[0] = static_cast<std::uint8_t>(status);
  out[1] = static_cast<std::uint8_t>(status >> 8);
  out[2] = 0x01;
  std::copy(body.begin(), body.end(), out.begin() + 3);
  return out;
}

template <class Body>
std::vector<std::uint8_t> encoded(const Body& b) {
  return kivo_core::codec::encode_postcard(b);
}

// Makes a page with one type holding one resource, whose path comes from its id: 2 gives "r2".
// Index and total are taken as given, so a test can build pages that contradict each other or the
// request.
proto::NodeTypeRespBody type_page(std::uint8_t current, std::uint8_t total, std::uint8_t type_id,
                                  std::uint16_t first_resource) {
  proto::NodeTypeRespBody b{};
  b.total_count = total;
  b.current_index = current;
  proto::NodeTypeInfo t{};
  t.type_id = type_id;
  t.resources.push_back(kivo_core::ResourceInfo::make(first_resource, "r" + std::to_string(first_resource), 1, 3,
                                                      kivo_core::ResourcePriority::High));
  b.node_types.push_back(t);
  return b;
}

// The type_id ties the node to a type from type_page, whose resources the fetched map then lists
// under the node's path.
proto::NodeListRespBody node_page(std::uint8_t current, std::uint8_t total, std::uint16_t node_id, std::uint8_t type_id,
                                  std::string_view path) {
  proto::NodeListRespBody b{};
  b.total_count = total;
  b.current_index = current;
  b.nodes.push_back(proto::NodeInfo::make(node_id, type_id, path));
  return b;
}

// Answers requests from two scripts (node types, node list) and records them.
class ScriptedDevice {
 public:
  struct Request {
    std::uint8_t msg_type;
    std::uint8_t expected;
    std::uint32_t session_id;
    proto::PageReqBody body;
  };

  // Front entries are used first. An entry may hold an error instead of bytes, which makes the
  // request itself fail.
  std::deque<kivo::Result<std::vector<std::uint8_t>, ClientError>> type_answers, node_answers;
  std::vector<Request> requests;
  // Keeps answering with this payload once a script has run out.
  std::optional<std::vector<std::uint8_t>> endless_type_answer;

  // The function captures this, so the ScriptedDevice must stay alive and in place while it is in
  // use. Requests are recorded before an answer is chosen, so those that fail are counted too.
  PageRequestFn fn() {
    return [this](const proto::WireFrame& frame, std::uint8_t expected) -> kivo::Result<proto::WireFrame, ClientError> {
      auto body = proto::decode_body<proto::PageReqBody>(frame.payload());
      EXPECT_TRUE(body.ok());
      requests.push_back(
          {frame.header.msg_type, expected, frame.header.session_id, body.ok() ? *body : proto::PageReqBody{}});
      auto& script = frame.header.msg_type == proto::msg::kNodeTypePage ? type_answers : node_answers;
      kivo::Result<std::vector<std::uint8_t>, ClientError> answer = std::vector<std::uint8_t>{};
      if (!script.empty()) {
        answer = std::move(script.front());
        script.pop_front();
      } else if (endless_type_answer && frame.header.msg_type == proto::msg::kNodeTypePage) {
        answer = *endless_type_answer;
      } else {
        // A request beyond the script fails the test, which is how asking for one page too many is
        // caught; the answer then stays an empty payload.
        ADD_FAILURE() << "unexpected request";
      }
      // A scripted error leaves the lambda here, before a response frame is built.
      const auto payload = KIVO_TRY(std::move(answer));
      proto::WireFrame resp(proto::WireHeader::make(expected, frame.header.session_id, 0, 0));
      (void)resp.set_payload(payload);
      return resp;
    };
  }
};

// A total of 0 is handled like 1: page 0 is still fetched, its content kept, and the phase ends
// there.
TEST(FetchNativeCapability, OnePageEachWhenCountIsZeroOrOne) {
  for (std::uint8_t total : {0, 1}) {
    ScriptedDevice dev;
    dev.type_answers.push_back(payload(0, encoded(type_page(0, total, 4, 1))));
    dev.node_answers.push_back(payload(0, encoded(node_page(0, total, 9, 4, "/left"))));
    std::atomic<std::uint16_t> counter{1};
    auto map = fetch_native_capability(0xABCD, counter, dev.fn());
    ASSERT_TRUE(map.ok()) << map.error().to_string();
    ASSERT_EQ(dev.requests.size(), 2u) << "total " << int(total);
    EXPECT_EQ(dev.requests[0].msg_type, proto::msg::kNodeTypePage);
    EXPECT_EQ(dev.requests[0].expected, proto::msg::kNodeTypePageResp);
    EXPECT_EQ(dev.requests[1].msg_type, proto::msg::kNodeListPage);
    EXPECT_EQ(dev.requests[1].expected, proto::msg::kNodeListPageResp);
    EXPECT_EQ(dev.requests[1].session_id, 0xABCDu);
    ASSERT_EQ(map->resources.size(), 1u);
    // Node path "/left" and resource "r1" join without the leading slash.
    EXPECT_EQ(map->resources[0].path, "left/r1");
    EXPECT_EQ(map->resources[0].node_id, 9);
    EXPECT_EQ(map->resources[0].default_priority, 3);
    EXPECT_EQ(counter.load(), 3);
  }
}

// The page index asked for restarts at 0 in each phase, while request ids run on through both from
// the caller's counter.
TEST(FetchNativeCapability, AsksByOwnIndexAndStopsByDeviceIndex) {
  kivo::log::ScopedCapture cap(Level::Debug);
  ScriptedDevice dev;
  // The device reports a count of 2 on the second page: that ends the phase.
  dev.type_answers.push_back(payload(0, encoded(type_page(0, 3, 1, 1))));
  // Index 1 of total 2 is the last page, although page 0 announced 3. A request for page 2 would
  // find the type script empty and fail the test.
  dev.type_answers.push_back(payload(0, encoded(type_page(1, 2, 1, 2))));
  dev.node_answers.push_back(payload(0, encoded(node_page(0, 2, 1, 1, "a"))));
  dev.node_answers.push_back(payload(0, encoded(node_page(1, 2, 2, 1, "b"))));
  std::atomic<std::uint16_t> counter{0xFFFF};
  auto map = fetch_native_capability(7, counter, dev.fn());
  ASSERT_TRUE(map.ok()) << map.error().to_string();

  ASSERT_EQ(dev.requests.size(), 4u);
  const std::uint16_t want_ids[] = {0xFFFF, 0, 1, 2};  // wrapping request counter
  const std::uint8_t want_index[] = {0, 1, 0, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(dev.requests[i].body.version, 1);
    EXPECT_EQ(dev.requests[i].body.request_id, want_ids[i]);
    EXPECT_EQ(dev.requests[i].body.page_index, want_index[i]);
  }
  // One type merged from two pages, two nodes of it.
  EXPECT_EQ(map->node_types.size(), 1u);
  // Both pages have type_id 1, so r1 and r2 gather under one type; two nodes of it give 2 x 2 = 4
  // entries, the last being r2 of node "b".
  ASSERT_EQ(map->resources.size(), 4u);
  EXPECT_EQ(map->resources[3].path, "b/r2");

  const char* kLog = "kivo_client::manager";
  EXPECT_TRUE(cap->contains(Level::Debug, kLog, "Starting capability negotiation: fetching node types..."));
  EXPECT_TRUE(cap->contains(Level::Debug, kLog, "capability page 1/2: type_id=1, resources=1"));
  EXPECT_TRUE(cap->contains(Level::Debug, kLog, "Received 1 node types (index 1/2)"));
  EXPECT_TRUE(cap->contains(Level::Debug, kLog, "Fetching node list..."));
  EXPECT_TRUE(cap->contains(Level::Debug, kLog, "Received 1 nodes (index 1/2)"));
  EXPECT_TRUE(cap->contains(Level::Debug, kLog, "Capability negotiation complete: 1 node types, 2 nodes, 4 resources"));
}

// Each case ends in a Protocol error with the phase, the index requested and the index received,
// so a repeated or skipped page does not slip into the map.
TEST(FetchNativeCapability, PageOtherThanTheOneAskedForIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> types, nodes;
    std::string want;
    // Calls expected up to and including the mismatched page; the node case has 1 type page plus 2
    // node pages, so 3.
    std::size_t requests;
  };
  // In the first case a total of 0 would end the phase, yet the page is refused, so the index has
  // to be compared before the total can stop the loop.
  const Case cases[] = {
      {"page 255 of 0 for page 0",
       {payload(0, encoded(type_page(255, 0, 1, 1)))},
       {},
       "capability negotiation: page index mismatch (node types): requested 0, got 255",
       1},
      {"the first page again for page 1",
       {payload(0, encoded(type_page(0, 3, 1, 1))), payload(0, encoded(type_page(0, 3, 1, 2)))},
       {},
       "capability negotiation: page index mismatch (node types): requested 1, got 0",
       2},
      {"a node page skipped ahead",
       {payload(0, encoded(type_page(0, 1, 1, 1)))},
       {payload(0, encoded(node_page(0, 3, 1, 1, "a"))), payload(0, encoded(node_page(2, 3, 2, 1, "b")))},
       "capability negotiation: page index mismatch (node list): requested 1, got 2",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice dev;
    for (const auto& a : c.types) dev.type_answers.push_back(a);
    for (const auto& a : c.nodes) dev.node_answers.push_back(a);
    std::atomic<std::uint16_t> counter{1};
    auto map = fetch_native_capability(1, counter, dev.fn());
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error(), ClientError(ClientError::Protocol{c.want}));
    EXPECT_EQ(dev.requests.size(), c.requests);
  }
}

// Feeds one bad answer per run, and the fetch must stop with the expected error. Asking again
// would hit the empty script and fail the test, so a retry inside the fetch would be noticed.
TEST(FetchNativeCapability, BadAnswersAreReported) {
  const ClientError timeout = ClientError::OperationTimeout{};
  struct Case {
    const char* name;
    kivo::Result<std::vector<std::uint8_t>, ClientError> answer;
    ClientError want;
    // Set to false where the bytes are a node type page and would mean something else to the node
    // list decoder.
    bool node_phase_too = true;
  };
  // Status 12 is reported with its own name and code, whereas 40 comes back as Internal error
  // 0x0001. The short prefix has two bytes where three are needed.
  const Case cases[] = {
      {"request error unchanged", kivo::err(timeout), timeout},
      {"short prefix", std::vector<std::uint8_t>{0, 0}, ClientError::Protocol{"Payload deserialize error"}},
      {"status", payload(12, {}), ClientError::Protocol{"Device returned error: Device busy (0x000C)"}},
      {"status above 21", payload(40, {}), ClientError::Protocol{"Device returned error: Internal error (0x0001)"}},
      {"undecodable body", payload(0, {0x01}), ClientError::Protocol{"Payload deserialize error"}},
      // a node type whose resource has priority index 5
      {"priority out of range", payload(0, {0, 1, 0, 1, 1, 1, 1, 1, 'x', 1, 3, 5, 0}),
       ClientError::Protocol{"Payload deserialize error"}, false},
  };
  for (const auto& c : cases) {
    // Runs the case in each phase. For the node phase a valid type page with total 1 comes first,
    // so the second request is the one that receives the bad answer.
    for (bool in_node_phase : {false, true}) {
      if (in_node_phase && !c.node_phase_too) continue;
      ScriptedDevice dev;
      if (in_node_phase) {
        dev.type_answers.push_back(payload(0, encoded(type_page(0, 1, 1, 1))));
        dev.node_answers.push_back(c.answer);
      } else {
        dev.type_answers.push_back(c.answer);
      }
      std::atomic<std::uint16_t> counter{1};
      auto map = fetch_native_capability(1, counter, dev.fn());
      ASSERT_FALSE(map.ok()) << c.name;
      EXPECT_EQ(map.error(), c.want) << c.name << ": " << map.error().to_string();
    }
  }
}

}  // namespace
}  // namespace kivo_client::capability
