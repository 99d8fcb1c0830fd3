/*
 * Runs a simulated device in-process and checks its behaviour from outside, through a UDP link or
 * a pseudo-terminal, and from inside, through its record of frames, sessions and streams. A test
 * starts the device, opens a session with HELLO, joins the capability pages into a map from path
 * to node and resource id, and uses that map to address GET, SET, SUB and PUB requests. The
 * session id from HELLO goes into each later request, so the order start, hello, capabilities is
 * needed. Streams push frames unasked, so tests that cancel or slow one read until the link is
 * quiet before they go on. Faults are queued on the device before the traffic they are to disturb.
 */
#include "kivo_devsim/device.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <map>
#include <thread>
#include <utility>

#include "kivo_core/schemas/records.hpp"
#include "kivo_devsim/values.hpp"
#include "kivo_testing/result.hpp"
#include "test_client.hpp"

namespace kivo_devsim {
namespace {

using namespace std::chrono_literals;
using namespace kivo_devsim::testing;
namespace sc = kivo_core::schemas;
using kivo_core::StatusCode;

// Answers carry the status as a bare 16-bit number, so expected codes are cast to the same type
// before comparing.
constexpr std::uint16_t st(StatusCode s) { return static_cast<std::uint16_t>(s); }

// Uses the system clock, not a steady one, because the time sync test compares it with the
// device's idea of wall time. A step of the host clock during that test would show up as offset.
std::uint64_t wall_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Node and id are needed together: an id belongs to a node type, so two nodes of one type share
// it. Cap is filled by position, so the field order matters; Cap{0, 99} means node 0, id 99, with
// access and schema left at 0.
struct Cap {
  std::uint16_t node = 0;
  std::uint16_t id = 0;
  std::uint8_t access = 0;
  std::uint16_t schema = 0;
};

// Googletest builds a new fixture object for each test, so no device, session or stream carries
// over from one test to the next.
class DeviceTest : public ::testing::Test {
 protected:
  // An unknown profile marks the test as failed but still returns default options, because a fatal
  // ASSERT cannot be used in a function that returns a value.
  static Options options(const char* profile = "example") {
    Options o;
    auto p = find_profile(profile);
    EXPECT_TRUE(p.ok()) << p.error();
    if (p) o.profile = std::move(p).value();
    return o;
  }

  // Takes the options by value so that a test can change them first and move them in. The UDP port
  // is asked of the running device, so the link can be made only after the start succeeded.
  void start(Options o = options()) {
    auto d = Device::start(std::move(o));
    ASSERT_TRUE(d.ok()) << d.error();
    dev = std::move(d).value();
    udp = Link::udp(dev->udp_port());
  }

  // Returns the new session id, or 0 when there is no answer or its body does not decode; the
  // tests read 0 as "no session". The request itself goes out with session id 0, since none exists
  // yet.
  std::uint32_t hello(Link& l, std::uint16_t heartbeat_ms = 1000, std::uint8_t count = 3) {
    auto r = l.request(msg::kHello, 0, 0, body(proto::HelloReqBody{1, heartbeat_ms, count}));
    EXPECT_TRUE(r.has_value());
    if (!r) return 0;
    EXPECT_EQ(status_of(*r), 0);
    auto b = proto::decode_response_body<proto::HelloRespBody>(r->payload());
    EXPECT_TRUE(b.ok());
    return b ? b->session_id : 0;
  }

  // Fetches the capability pages the way the client does and joins them
  // into full path -> (node, resource id, access, schema).
  std::map<std::string, Cap> capabilities(Link& l, std::uint32_t sid, std::size_t* type_pages = nullptr) {
    // Keyed by type id because a type with many resources may arrive in parts on several pages;
    // each part is appended to what is already there.
    std::map<std::uint8_t, std::vector<kivo_core::ResourceInfo>> types;
    std::vector<proto::NodeInfo> nodes;
    std::size_t pages = 0;
    // Each failure in the two page loops returns an empty map. A later caps.at() then throws
    // std::out_of_range, so a test cannot go on with half a capability list.
    for (std::uint8_t i = 0;; ++i) {
      auto r = l.request(msg::kNodeTypePage, sid, 0, body(proto::PageReqBody{1, i, i}));
      if (!r || status_of(*r) != 0) return {};
      auto b = proto::decode_response_body<proto::NodeTypeRespBody>(r->payload());
      if (!b) return {};
      ++pages;
      for (auto& t : b->node_types) {
        auto& dst = types[t.type_id];
        dst.insert(dst.end(), t.resources.begin(), t.resources.end());
      }
      // The device's own index and count end the loop, not the local i. The cast keeps the sum in
      // 8 bits: index 255 gives 0, not 256, and the loop would go on.
      if (static_cast<std::uint8_t>(b->current_index + 1) >= b->total_count) break;
    }
    for (std::uint8_t i = 0;; ++i) {
      auto r = l.request(msg::kNodeListPage, sid, 0, body(proto::PageReqBody{1, i, i}));
      if (!r || status_of(*r) != 0) return {};
      auto b = proto::decode_response_body<proto::NodeListRespBody>(r->payload());
      if (!b) return {};
      for (auto& n : b->nodes) nodes.push_back(n);
      if (static_cast<std::uint8_t>(b->current_index + 1) >= b->total_count) break;
    }
    std::map<std::string, Cap> out;
    // A node names only its type, so the type's resources are repeated for each node of that type.
    // A type id without a page yields an empty list here and adds nothing.
    for (const auto& n : nodes) {
      for (const auto& r : types[n.type_id]) {
        // Two entries with the same full path would overwrite each other and leave the map
        // smaller, which the size check in CapabilityPagesDescribeTheProfile would notice.
        out[full_path(n.path.view(), r.path())] = {n.node_id, r.resource_id, r.access, r.schema_id};
      }
    }
    if (type_pages) *type_pages = pages;
    return out;
  }

  // Hands back the raw answer without judging its status, so the same helper serves both the
  // successful reads and the refusals.
  std::optional<proto::WireFrame> get(Link& l, std::uint32_t sid, const Cap& c) {
    return l.request(msg::kGet, sid, c.node, body(proto::GetReqBody{1, 0, c.id}));
  }
  // SET is also how actions are run and how requests are put to the device: test_exec,
  // rate/request and flash_log/chunk_req all go through here.
  std::optional<proto::WireFrame> set(Link& l, std::uint32_t sid, const Cap& c, std::span<const std::uint8_t> v) {
    return l.request(msg::kSet, sid, c.node, set_payload(c.id, v));
  }
  // Returns the stream id needed to match stream frames and to cancel, or 0 when there is no
  // usable answer. From here on the device sends frames unasked on the same link.
  std::uint16_t subscribe(Link& l, std::uint32_t sid, const Cap& c) {
    auto r = l.request(msg::kSub, sid, c.node, body(proto::SubReqBody{1, 1, c.id, 100}));
    EXPECT_TRUE(r && status_of(*r) == 0);
    if (!r) return 0;
    auto b = proto::decode_response_body<proto::SubRespBody>(r->payload());
    return b ? b->stream_id : 0;
  }

  // Empty until start() has run. Members are destroyed in reverse order, so udp goes before the
  // device it talks to.
  std::unique_ptr<Device> dev;
  Link udp;
};

TEST_F(DeviceTest, SessionRules) {
  start();
  // DISCOVER needs no session and tells who the device is.
  auto d = udp.request(msg::kDiscover, 0, 0, body(proto::DiscoverReqBody{1, 0}));
  ASSERT_TRUE(d);
  ASSERT_EQ(status_of(*d), 0);
  auto info = proto::decode_response_body<proto::DiscoverRespBody>(d->payload());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->model, 254);
  EXPECT_EQ(kivo_core::format_ipv4_endpoint(*info), dev->udp_endpoint());
  // The length is given explicitly: the serial is 15 characters and the next line requires the
  // byte after them to be zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info->serial_number.data()), 15), "EXDEV0000000001");
  EXPECT_EQ(info->serial_number[15], 0);

  // The status tells the cases apart: no session open gives SessionNotFound, a wrong id while one
  // is open gives InvalidSession, and an id that timed out gives SessionExpired.
  auto early = udp.request(msg::kHeartbeat, 0, 0, body(proto::HeartbeatReqBody{1, 0}));
  ASSERT_TRUE(early);
  EXPECT_EQ(status_of(*early), st(StatusCode::SessionNotFound));

  auto h = udp.request(msg::kHello, 0, 0, body(proto::HelloReqBody{1, 1000, 3}));
  ASSERT_TRUE(h);
  auto prefix = proto::parse_status_prefix(h->payload());
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->status, 0);
  EXPECT_EQ(prefix->protocol_version, 0x01);
  auto hb = proto::decode_response_body<proto::HelloRespBody>(h->payload());
  ASSERT_TRUE(hb.ok());
  EXPECT_NE(hb->session_id, 0u);
  // The new id comes back twice, in the frame header and in the body, and the two must agree even
  // though the request carried 0.
  EXPECT_EQ(h->header.session_id, hb->session_id);
  EXPECT_EQ(hb->heartbeat_interval_ms, 1000);
  EXPECT_EQ(hb->session_timeout_count, 3);
  const std::uint32_t sid = hb->session_id;

  // One session at a time, whatever the link.
  Link pty = Link::serial(dev->pty_path());
  auto second = pty.request(msg::kHello, 0, 0, body(proto::HelloReqBody{1, 1000, 3}));
  ASSERT_TRUE(second);
  EXPECT_EQ(status_of(*second), st(StatusCode::SessionAlreadyExists));

  // sid + 1 is sure to differ from the open session's id, so this reaches the mismatch case and
  // not the missing-session one.
  auto wrong = udp.request(msg::kHeartbeat, sid + 1, 0, body(proto::HeartbeatReqBody{1, 0}));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(status_of(*wrong), st(StatusCode::InvalidSession));
  auto beat = udp.request(msg::kHeartbeat, sid, 0, body(proto::HeartbeatReqBody{1, wall_us()}));
  ASSERT_TRUE(beat);
  EXPECT_EQ(status_of(*beat), 0);

  auto bye = udp.request(msg::kDisconnect, sid, 0, body(proto::DisconnectReqBody{1, 0}));
  ASSERT_TRUE(bye);
  EXPECT_EQ(status_of(*bye), 0);
  // The session must already be gone when the answer to DISCONNECT arrives; no wait is needed in
  // between.
  EXPECT_FALSE(dev->session());
  auto after = udp.request(msg::kHeartbeat, sid, 0, body(proto::HeartbeatReqBody{1, 0}));
  ASSERT_TRUE(after);
  EXPECT_EQ(status_of(*after), st(StatusCode::SessionNotFound));
  // The pty may open the next session.
  EXPECT_NE(hello(pty), 0u);
  EXPECT_EQ(dev->session()->link, LinkKind::Pty);
}

TEST_F(DeviceTest, SilentClientsSessionExpires) {
  start();
  // A 20 ms heartbeat with a count of 2 makes 40 ms of allowed silence, so the 150 ms sleep below
  // is well beyond it.
  const std::uint32_t sid = hello(udp, 20, 2);
  const auto caps = capabilities(udp, sid);
  (void)subscribe(udp, sid, caps.at("test_sub"));
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(dev->session());
  // Expiry must also end the streams of the session, otherwise the device would keep sending to a
  // client that has gone.
  EXPECT_TRUE(dev->streams().empty());
  // The device remembers the expired id: the answer is SessionExpired here, while the same late
  // heartbeat after a DISCONNECT gets SessionNotFound.
  auto late = udp.request(msg::kHeartbeat, sid, 0, body(proto::HeartbeatReqBody{1, 0}));
  ASSERT_TRUE(late);
  EXPECT_EQ(status_of(*late), st(StatusCode::SessionExpired));
}

TEST_F(DeviceTest, CapabilityPagesDescribeTheProfile) {
  Options o = options("hand2");
  // Five resources per page forces types to be split, which exercises the appending in
  // capabilities().
  o.max_resources_per_page = 5;
  start(std::move(o));
  const std::uint32_t sid = hello(udp);
  std::size_t type_pages = 0;
  const auto caps = capabilities(udp, sid, &type_pages);
  EXPECT_GT(type_pages, 2u);  // types split over pages are merged again

  // Walks the profile and looks up each declared path in what the wire reported. That finds
  // missing entries; the size comparison after the loop finds extra ones.
  std::size_t declared = 0;
  for (const auto& r : dev->profile().resources) {
    for (const auto& n : r.nodes) {
      ++declared;
      const std::string path = full_path(n, r.path);
      // Stops with the path in the message; without this check caps.at() below would throw and not
      // say which resource is missing.
      ASSERT_TRUE(caps.count(path)) << path;
      EXPECT_EQ(caps.at(path).access, r.access) << path;
      EXPECT_EQ(caps.at(path).schema, r.schema_id) << path;
      EXPECT_EQ(caps.at(path).node, dev->profile().node_by_path(n)->node_id) << path;
    }
  }
  EXPECT_EQ(caps.size(), declared);
  // Resource ids are per node type: the same id on every joint, told apart by node.
  EXPECT_EQ(caps.at("thumb/S1/motor_enable").id, caps.at("pinky/S4/motor_enable").id);
  auto v = get(udp, sid, caps.at("ring/tactile/tactile_type"));
  ASSERT_TRUE(v);
  EXPECT_EQ(std::vector<std::uint8_t>(v->payload().begin() + 5, v->payload().end()), (Bytes{1}));

  // Endless pages: the index never reaches the count.
  dev->set_endless_pages(true);
  // Repeats the end condition of capabilities() for low and high indices. At 255 the sum wraps to
  // 0 and so is still below the count. The index is printed through int, as a uint8_t would come
  // out as a character.
  for (std::uint8_t i : {0, 1, 200, 253, 254, 255}) {
    auto r = udp.request(msg::kNodeTypePage, sid, 0, body(proto::PageReqBody{1, 9, i}));
    ASSERT_TRUE(r);
    auto b = proto::decode_response_body<proto::NodeTypeRespBody>(r->payload());
    ASSERT_TRUE(b.ok());
    EXPECT_LT(static_cast<std::uint8_t>(b->current_index + 1), b->total_count) << int(i);
  }
  dev->set_endless_pages(false);
  // With endless pages off again, the index 250 lies beyond the real pages and must be refused,
  // not answered with an empty page.
  auto beyond = udp.request(msg::kNodeTypePage, sid, 0, body(proto::PageReqBody{1, 9, 250}));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(status_of(*beyond), st(StatusCode::InvalidArgument));
}

// Every shipped profile answers GET of each readable resource with its value
// and streams on each subscribable one.
TEST_F(DeviceTest, ShippedProfilesServeEveryResource) {
  for (const char* name : {"example", "glove", "hand2"}) {
    SCOPED_TRACE(name);
    start(options(name));
    const std::uint32_t sid = hello(udp);
    const auto caps = capabilities(udp, sid);
    ASSERT_FALSE(caps.empty());
    for (const auto& [path, cap] : caps) {
      SCOPED_TRACE(path);
      const ResourceSpec* spec = dev->profile().resource(path);
      ASSERT_NE(spec, nullptr);
      if (cap.access & kivo_core::access::kGet) {
        auto v = get(udp, sid, cap);
        ASSERT_TRUE(v);
        ASSERT_EQ(status_of(*v), 0);
        // rate/capabilities is left out because its answer lists the streams and their current
        // native rates; it need not equal the bytes kept in the profile.
        if (path != "rate/capabilities") {
          EXPECT_EQ(Bytes(v->payload().begin() + 5, v->payload().end()), spec->value);
        }
      }
      // A stream with rate 0 is skipped because the loop below waits for a frame that arrives on
      // its own.
      if ((cap.access & kivo_core::access::kSubscribe) && spec->stream.rate_hz != 0) {
        const std::uint16_t stream = subscribe(udp, sid, cap);
        std::optional<proto::WireFrame> f;
        // Skips other frames until a stream frame comes, whole or as a fragment depending on the
        // message size. On a timeout f is left empty and the assertion after the loop fails.
        while ((f = udp.read(1s)) && f->header.msg_type != msg::kStreamData &&
               f->header.msg_type != msg::kStreamFragment) {
        }
        ASSERT_TRUE(f);
        EXPECT_EQ(f->header.node_id, cap.node);
        ASSERT_TRUE(udp.request(msg::kCancel, sid, 0, body(proto::CancelReqBody{1, 1, stream})));
        // Frames sent before the cancel may still be queued. Left unread, they would be taken for
        // the next resource's stream and fail its node check.
        while (udp.read(50ms)) {
        }
      }
    }
    // The old device must be gone before the next round: start() creates the new one first and
    // replaces dev afterwards, so without this two would run at once.
    dev.reset();
  }
}

TEST_F(DeviceTest, GetSetExecuteAndRateRequests) {
  start();
  const std::uint32_t sid = hello(udp);
  const auto caps = capabilities(udp, sid);

  auto v = get(udp, sid, caps.at("test_param"));
  ASSERT_TRUE(v);
  auto gp = proto::parse_get_response_status(v->payload());
  ASSERT_TRUE(gp);
  EXPECT_EQ(gp->status, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(v->payload().begin() + 5, v->payload().end()), (Bytes{42}));

  const Bytes seven{7};
  auto s = set(udp, sid, caps.at("test_param"), seven);
  ASSERT_TRUE(s);
  EXPECT_EQ(status_of(*s), 0);
  // Reads the value from the device itself, so the SET is proved by its effect and not just by its
  // status.
  EXPECT_EQ(dev->value("test_param"), seven);

  const Bytes yes{1};
  // An execute resource is triggered by SET, and its value is the argument; the device notes path
  // and argument in executions().
  auto x = set(udp, sid, caps.at("test_exec"), yes);
  ASSERT_TRUE(x);
  EXPECT_EQ(status_of(*x), 0);
  ASSERT_EQ(dev->executions().size(), 1u);
  EXPECT_EQ(dev->executions()[0].path, "test_exec");
  EXPECT_EQ(dev->executions()[0].value, yes);

  struct Refusal {
    const char* what;
    std::optional<proto::WireFrame> answer;
    StatusCode expected;
  };
  // The requests are sent while this array is being filled, in the order listed, so all answers
  // are in before the loop looks at the first. Bytes{9, 0} fails although 9 alone would be a valid
  // value, because a byte is left over; Bytes{2} fails because a boolean is encoded as 0 or 1.
  const Refusal refusals[] = {
      {"get of an execute-only resource", get(udp, sid, caps.at("test_exec")), StatusCode::AccessDenied},
      {"set of a read-only resource", set(udp, sid, caps.at("hw_version"), yes), StatusCode::AccessDenied},
      {"unknown resource id", get(udp, sid, Cap{0, 99}), StatusCode::ResourceNotFound},
      {"resource on another node", get(udp, sid, Cap{5, caps.at("test_param").id}), StatusCode::ResourceNotFound},
      // Values that do not read whole as the resource's schema.
      {"empty value", set(udp, sid, caps.at("test_param"), Bytes{}), StatusCode::DeserializeFailed},
      {"value with trailing bytes", set(udp, sid, caps.at("test_param"), Bytes{9, 0}), StatusCode::DeserializeFailed},
      {"action without its argument", set(udp, sid, caps.at("test_exec"), Bytes{}), StatusCode::DeserializeFailed},
      {"action with a non-boolean", set(udp, sid, caps.at("test_exec"), Bytes{2}), StatusCode::DeserializeFailed},
  };
  for (const auto& r : refusals) {
    ASSERT_TRUE(r.answer) << r.what;
    EXPECT_EQ(status_of(*r.answer), st(r.expected)) << r.what;
  }
  // A refused value is neither stored nor run.
  EXPECT_EQ(dev->value("test_param"), seven);
  // Still the one run from the accepted SET above; the two refused ones added nothing.
  EXPECT_EQ(dev->executions().size(), 1u);

  // rate/capabilities lists the streams with their native rates.
  auto rc = get(udp, sid, caps.at("rate/capabilities"));
  ASSERT_TRUE(rc);
  auto rates = kivo_core::codec::decode_postcard<sc::RateCapabilities>(rc->payload().subspan(5));
  ASSERT_TRUE(rates.ok());
  ASSERT_EQ(rates->entries.size(), 2u);
  EXPECT_EQ(rates->entries[0].path, "test_sub");
  EXPECT_EQ(rates->entries[0].native_hz, 100);

  // rate/request answers with the applied rate, for a running stream only.
  const auto idle = kivo_core::codec::encode_postcard(sc::RateRequest{"test_sub", 10});
  // test_sub exists and is well encoded here, so the refusal is due only to the missing
  // subscription.
  auto no_stream = set(udp, sid, caps.at("rate/request"), idle);
  ASSERT_TRUE(no_stream);
  EXPECT_EQ(status_of(*no_stream), st(StatusCode::StreamNotFound));
  (void)subscribe(udp, sid, caps.at("test_sub"));
  struct RateCase {
    const char* path;
    std::uint16_t hz;
    StatusCode status;
    std::uint16_t applied;
  };
  // test_sub has a native rate of 100 Hz. Asking for 10 gives 10, asking for 1000 is cut to 100,
  // and 0 selects the native 100. The last two rows name a path that has no running stream.
  const RateCase rate_cases[] = {
      {"test_sub", 10, StatusCode::Success, 10},
      {"test_sub", 1000, StatusCode::Success, 100},  // not above the native rate
      {"test_sub", 0, StatusCode::Success, 100},     // 0 = native
      {"nowhere", 5, StatusCode::StreamNotFound, 0},
      {"test_pub", 5, StatusCode::StreamNotFound, 0},
  };
  for (const auto& c : rate_cases) {
    SCOPED_TRACE(c.path);
    const auto req = kivo_core::codec::encode_postcard(sc::RateRequest{c.path, c.hz});
    auto r = set(udp, sid, caps.at("rate/request"), req);
    ASSERT_TRUE(r);
    ASSERT_EQ(status_of(*r), st(c.status));
    // A refused request has no applied rate to read.
    if (c.status != StatusCode::Success) continue;
    // This local hides the body() helper for the rest of the loop, so requests have to be encoded
    // above it.
    auto body = proto::decode_set_response_body(r->payload());
    ASSERT_TRUE(body.ok());
    // A missing number reads as 0, which differs from the 10 or 100 expected here and so fails the
    // check.
    EXPECT_EQ(proto::decode_u16(body->rest).value_or(0), c.applied);
  }
}

TEST_F(DeviceTest, StreamsCountAndFragmentAboveOneFrame) {
  start();
  const std::uint32_t sid = hello(udp);
  const auto caps = capabilities(udp, sid);

  const std::uint16_t small = subscribe(udp, sid, caps.at("test_sub"));
  std::optional<std::uint32_t> last;
  for (int i = 0; i < 5; ++i) {
    auto f = udp.read_type(msg::kStreamData);
    ASSERT_TRUE(f);
    auto h = proto::decode_body<proto::StreamDataHeader>(f->payload());
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->stream_id, small);
    EXPECT_EQ(f->header.session_id, sid);
    // The message data begins where the encoded header ends; postcard_size works that length out
    // from the decoded header.
    const auto data = f->payload().subspan(kivo_core::codec::postcard_size(*h));
    EXPECT_EQ(data.size(), 64u);
    EXPECT_TRUE(counter_pattern_intact(data));
    // The first counter value is not assumed. Each later one must be exactly one higher, so a
    // lost, repeated or swapped message fails the test.
    if (last) {
      EXPECT_EQ(*message_counter(data), *last + 1);
    }
    last = message_counter(data);
  }
  auto c = udp.request(msg::kCancel, sid, 0, body(proto::CancelReqBody{1, 2, small}));
  ASSERT_TRUE(c);
  EXPECT_EQ(status_of(*c), 0);

  const std::uint16_t big = subscribe(udp, sid, caps.at("test_big"));
  std::vector<proto::WireFrame> frags;
  // Collects the four frames first and checks them afterwards, so that a failed check does not
  // depend on how quickly the frames are read.
  while (frags.size() < 4) {
    auto f = udp.read_type(msg::kStreamFragment);
    ASSERT_TRUE(f);
    frags.push_back(*f);
  }
  Bytes joined;
  for (std::size_t i = 0; i < frags.size(); ++i) {
    auto h = proto::decode_body<proto::FragmentedStreamDataHeader>(frags[i].payload());
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->stream_id, big);
    EXPECT_EQ(h->fragment_index, i);
    EXPECT_EQ(h->total_fragments, 4);
    EXPECT_EQ(h->total_len, 4000u);
    EXPECT_EQ(h->offset, i * 1024);
    // Fragments do not share a sequence number; each is a frame of its own, numbered directly
    // after the one before.
    EXPECT_EQ(frags[i].header.seq, frags[0].header.seq + i);
    const auto data = frags[i].payload().subspan(kivo_core::codec::postcard_size(*h));
    // 4000 bytes in pieces of 1024: three full fragments cover 3072 bytes and the last holds the
    // remaining 928, starting at offset 3072.
    EXPECT_EQ(data.size(), i < 3 ? 1024u : 928u);
    joined.insert(joined.end(), data.begin(), data.end());
  }
  EXPECT_TRUE(counter_pattern_intact(joined));

  auto cb = udp.request(msg::kCancel, sid, 0, body(proto::CancelReqBody{1, 3, big}));
  ASSERT_TRUE(cb);
  EXPECT_EQ(status_of(*cb), 0);
  // Empty also because the small stream was cancelled earlier; either one left over would show
  // here.
  EXPECT_TRUE(dev->streams().empty());
  while (udp.read(100ms)) {
  }
  // The loop above used up the frames still in flight, so a fragment arriving now would mean that
  // the stream goes on after its cancel.
  EXPECT_FALSE(udp.read_type(msg::kStreamFragment, 200ms));
  // Cancelling the same id twice is an error, not a silent success.
  auto again = udp.request(msg::kCancel, sid, 0, body(proto::CancelReqBody{1, 4, big}));
  ASSERT_TRUE(again);
  EXPECT_EQ(status_of(*again), st(StatusCode::StreamNotFound));
}

TEST_F(DeviceTest, PublishedDataIsReassembled) {
  start();
  const std::uint32_t sid = hello(udp);
  const auto caps = capabilities(udp, sid);
  auto p = udp.request(msg::kPub, sid, 0, body(proto::PubReqBody{1, 1, caps.at("test_pub").id, 0}));
  ASSERT_TRUE(p);
  ASSERT_EQ(status_of(*p), 0);
  const std::uint16_t stream = proto::decode_response_body<proto::PubRespBody>(p->payload())->stream_id;

  // The first 10 bytes are room for the header, which encode_le writes in place. The 100 data
  // bytes are appended behind it, and the device must report 100 bytes, not 110.
  Bytes whole(10);
  proto::StreamDataHeader{stream, 77}.encode_le(whole);
  for (int i = 0; i < 100; ++i) whole.push_back(static_cast<std::uint8_t>(i));
  // Published data gets no answer, so it goes out with send() and not request(), under a sequence
  // number chosen here.
  udp.send(encode_frame(msg::kStreamData, sid, 50, 0, whole));

  const Bytes message = counter_message(5, 2500);
  // The last fragment goes first, so the device has to place the pieces by their index and offset;
  // appending them as they arrive would give a wrong message.
  for (std::uint16_t i : {2, 0, 1}) {
    proto::FragmentedStreamDataHeader h{stream, 88, 2500, i * 1024u, i, 3};
    Bytes payload = body(h);
    // Cuts the last piece at the end of the message: for i = 2, 3 * 1024 is 3072, limited to 2500,
    // which leaves 452 bytes from offset 2048.
    const std::size_t end = std::min<std::size_t>(message.size(), (i + 1) * 1024u);
    payload.insert(payload.end(), message.begin() + i * 1024, message.begin() + static_cast<std::ptrdiff_t>(end));
    udp.send(encode_frame(msg::kStreamFragment, sid, 60 + i, 0, payload));
  }
  // No answer tells when the device has read the data, so the test waits for the third fragment in
  // the record before it looks at the result.
  ASSERT_TRUE(dev->wait_count(is_rx(msg::kStreamFragment), 3, 1s));
  const auto pubs = dev->published();
  // One entry per message, not per frame: four data frames were sent, one whole message and three
  // fragments.
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].path, "test_pub");
  EXPECT_EQ(pubs[0].timestamp, 77u);
  EXPECT_EQ(pubs[0].data.size(), 100u);
  EXPECT_EQ(pubs[1].fragments, 3);
  EXPECT_EQ(pubs[1].data, message);
}

TEST_F(DeviceTest, TimeSyncReadsTheSkewedClock) {
  Options o = options();
  o.clock_skew_us = 5'000'000;
  start(std::move(o));
  const std::uint32_t sid = hello(udp);
  // Returns the device's receive time minus the local send time, which is the clock offset plus
  // the time on the way. The 200 ms tolerance in the checks allows for that transit.
  auto sync = [&] {
    const std::uint64_t t1 = wall_us();
    auto r = udp.request(msg::kTimeSync, sid, 0, body(proto::TimeSyncReqBody{1, t1}));
    EXPECT_TRUE(r && status_of(*r) == 0);
    auto b = proto::decode_body<proto::TimeSyncRespBody>(r->payload().subspan(3));
    EXPECT_TRUE(b.ok());
    EXPECT_EQ(b->t1_us, t1);
    EXPECT_LE(b->t2_us, b->t3_us);
    // Both times are made signed before subtracting, since the device clock may be behind and an
    // unsigned difference would wrap to a huge number.
    return static_cast<std::int64_t>(b->t2_us) - static_cast<std::int64_t>(t1);
  };
  EXPECT_NEAR(sync(), 5'000'000, 200'000);
  // The applied offset is added to the device's clock: 5,000,000 us of skew plus -5,000,000 us
  // gives 0, which the second sync() confirms.
  auto a = udp.request(msg::kTimeApply, sid, 0, body(proto::TimeApplyReqBody{1, -5'000'000}));
  ASSERT_TRUE(a);
  EXPECT_EQ(status_of(*a), 0);
  EXPECT_EQ(dev->session()->applied_offset_us, -5'000'000);
  EXPECT_NEAR(sync(), 0, 200'000);
}

// Every answer fault, applied to a GET answer, as the client's socket sees it.
TEST_F(DeviceTest, AnswerFaultsShowOnTheWire) {
  start();
  const std::uint32_t sid = hello(udp);
  const auto caps = capabilities(udp, sid);
  const Cap param = caps.at("test_param");

  // param means something different for each kind: a status number for Status, a byte count for
  // Truncate and Garbage, a number of pieces for Split. It is 0 for the kinds whose checks use
  // none.
  struct Case {
    FaultKind kind;
    std::uint32_t param;
    std::function<void(const std::vector<Bytes>& datagrams, const RecordedFrame& tx)> check;
  };
  auto decode = [](const Bytes& b) { return proto::WireFrame::decode(b); };
  const Case cases[] = {
      {FaultKind::Drop, 0,
       [](const auto& d, const RecordedFrame& tx) {
         // Nothing reaches the socket, yet the answer is in the device's record, marked as not
         // sent. The common check that tx is not empty relies on this.
         EXPECT_TRUE(d.empty());
         EXPECT_FALSE(tx.sent);
       }},
      {FaultKind::Duplicate, 0,
       [&](const auto& d, const RecordedFrame&) {
         ASSERT_EQ(d.size(), 2u);
         // The two datagrams are identical byte for byte, sequence number included; a repeat does
         // not count as a new frame.
         EXPECT_EQ(d[0], d[1]);
       }},
      {FaultKind::Status, 12,
       [&](const auto& d, const RecordedFrame&) {
         ASSERT_EQ(d.size(), 1u);
         EXPECT_EQ(status_of(decode(d[0]).value()), 12);
       }},
      {FaultKind::Truncate, 2,
       [&](const auto& d, const RecordedFrame&) {
         ASSERT_EQ(d.size(), 1u);
         // The shortened frame still decodes, so its length and checksum fit the 2-byte payload.
         // The client gets a valid frame with too short a body, not a broken frame.
         EXPECT_EQ(decode(d[0])->payload_size(), 2u);
       }},
      {FaultKind::Oversize, 0,
       [&](const auto& d, const RecordedFrame&) {
         ASSERT_EQ(d.size(), 1u);
         EXPECT_EQ(d[0].size(), 1501u);
         // The size is reported as the error, not the checksum, even for a frame that arrives
         // complete in one datagram.
         EXPECT_EQ(kivo_testing::error_of(decode(d[0])), kivo_core::CodecError::PayloadTooLarge);
       }},
      {FaultKind::BadCrc, 0,
       [&](const auto& d, const RecordedFrame&) {
         ASSERT_EQ(d.size(), 1u);
         EXPECT_EQ(kivo_testing::error_of(decode(d[0])), kivo_core::CodecError::ChecksumError);
       }},
      {FaultKind::Garbage, 5,
       [&](const auto& d, const RecordedFrame&) {
         ASSERT_EQ(d.size(), 1u);
         // The first magic byte stands at index 5, so the garbage in front contains none that a
         // scanning receiver could take for a frame start.
         EXPECT_EQ(std::find(d[0].begin(), d[0].end(), proto::kMagic) - d[0].begin(), 5);
         EXPECT_TRUE(decode(Bytes(d[0].begin() + 5, d[0].end())).ok());
       }},
      {FaultKind::Split, 3,
       [&](const auto& d, const RecordedFrame&) {
         ASSERT_EQ(d.size(), 3u);
         Bytes joined;
         for (const auto& part : d) joined.insert(joined.end(), part.begin(), part.end());
         // The pieces carry nothing extra: put together in order of arrival they are exactly one
         // valid frame.
         EXPECT_TRUE(decode(joined).ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.kind)));
    // Clears the frames of the previous round, so that tx[0] below is the answer touched by this
    // fault.
    dev->clear_record();
    // Limited to one GET answer, which is why the plain get() at the end of the round must come
    // through undisturbed.
    dev->add_fault({c.kind, proto::msg::kGetResp, 1, c.param});
    // Sent by hand, as request() expects one decodable answer and these faults give none, several
    // or a damaged one.
    udp.send(encode_frame(msg::kGet, sid, 100, 0, body(proto::GetReqBody{1, 0, param.id})));
    std::vector<Bytes> datagrams;
    while (auto b = udp.read_raw(300ms)) datagrams.push_back(*b);
    const auto tx = dev->frames(is_tx(msg::kGetResp));
    ASSERT_FALSE(tx.empty());
    EXPECT_NE(tx[0].fault.find(to_string(c.kind)), std::string::npos) << tx[0].fault;
    c.check(datagrams, tx[0]);
    // The rule is used up: the next answer is clean.
    auto clean = get(udp, sid, param);
    ASSERT_TRUE(clean);
    EXPECT_EQ(status_of(*clean), 0);
  }

  // Delay: the answer leaves the device late, and the record shows the spacing.
  dev->clear_record();
  // Adding the rule for any type works because the GET below is the next thing the device answers.
  dev->add_fault({FaultKind::Delay, kAnyType, 1, 150});
  const auto sent = Clock::now();
  auto late = get(udp, sid, param);
  ASSERT_TRUE(late);
  // Just a lower bound: a loaded machine may add to the delay but cannot shorten it.
  EXPECT_GE(Clock::now() - sent, 150ms);
  const auto rx = dev->frames(is_rx(msg::kGet));
  const auto tx = dev->frames(is_tx(msg::kGetResp));
  ASSERT_EQ(rx.size(), 1u);
  ASSERT_EQ(tx.size(), 1u);
  // Both times come from the device's own record, so the spacing is shown without counting the
  // client's time.
  EXPECT_GE(tx[0].at - rx[0].at, 150ms);
}

TEST_F(DeviceTest, FragmentFaultsDisturbOneMessage) {
  start();
  const std::uint32_t sid = hello(udp);
  const auto caps = capabilities(udp, sid);
  struct Case {
    FragmentFault fault;
    std::vector<std::uint16_t> indices;
  };
  // The expected order of arrival for a message of four fragments: reversed, the first one sent
  // twice, or the last one missing.
  const Case cases[] = {
      {FragmentFault::Reorder, {3, 2, 1, 0}},
      {FragmentFault::Duplicate, {0, 0, 1, 2, 3}},
      {FragmentFault::Drop, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.fault)));
    // Has to be queued before the subscription, so that the first message of the new stream is the
    // one disturbed.
    dev->add_fragment_fault(c.fault);
    const std::uint16_t stream = subscribe(udp, sid, caps.at("test_big"));
    std::vector<std::uint16_t> seen;
    std::optional<std::uint64_t> first_ts;
    while (auto f = udp.read_type(msg::kStreamFragment, 500ms)) {
      auto h = proto::decode_body<proto::FragmentedStreamDataHeader>(f->payload());
      ASSERT_TRUE(h.ok());
      if (!first_ts) first_ts = h->timestamp;
      // Fragments of one message share a timestamp, so a different one marks the next message.
      // Counting to four would not do, as the cases send 4, 5 and 3 fragments.
      if (h->timestamp != *first_ts) break;  // the next message is undisturbed
      seen.push_back(h->fragment_index);
    }
    EXPECT_EQ(seen, c.indices);
    ASSERT_TRUE(udp.request(msg::kCancel, sid, 0, body(proto::CancelReqBody{1, 1, stream})));
    // Uses up the fragments still in flight; the next round would otherwise take an old one as its
    // first.
    while (udp.read(100ms)) {
    }
  }
}

// The glove's IMU gear: rate/imu_native sets the native rate of every IMU
// stream, rate/capabilities reports it (per stream and as the entry "imu"),
// and a clocked stream is stamped at its period.
TEST_F(DeviceTest, NativeRateGearDrivesTheImuStreams) {
  start(options("glove"));
  const std::uint32_t sid = hello(udp);
  const auto caps = capabilities(udp, sid);
  // On failure the map is empty, and looking up a rate in it gives 0, which matches none of the
  // expected values.
  auto native_rates = [&] {
    std::map<std::string, std::uint16_t> out;
    auto rc = get(udp, sid, caps.at("rate/capabilities"));
    EXPECT_TRUE(rc);
    if (!rc) return out;
    auto rates = kivo_core::codec::decode_postcard<sc::RateCapabilities>(rc->payload().subspan(5));
    EXPECT_TRUE(rates.ok());
    if (rates) {
      for (const auto& e : rates->entries) out[e.path] = e.native_hz;
    }
    return out;
  };
  auto rates = native_rates();
  EXPECT_EQ(rates["imu"], 100);
  EXPECT_EQ(rates["imu_raw/index"], 100);
  EXPECT_EQ(rates["emf_raw_data"], 100);

  struct GearCase {
    Bytes value;
    StatusCode status;
    std::uint16_t native;
  };
  // The order matters: the second row expects 200 because the first has set it, which shows that a
  // refused 0 leaves the gear as it was.
  const GearCase gears[] = {
      {kivo_core::codec::encode_postcard(std::uint16_t{200}), StatusCode::Success, 200},
      {kivo_core::codec::encode_postcard(std::uint16_t{0}), StatusCode::InvalidArgument, 200},
  };
  for (const auto& g : gears) {
    auto r = set(udp, sid, caps.at("rate/imu_native"), g.value);
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), st(g.status));
    rates = native_rates();
    EXPECT_EQ(rates["imu"], g.native);
    EXPECT_EQ(rates["imu_raw/palm"], g.native);
    EXPECT_EQ(rates["imu_raw/pinky"], g.native);
    EXPECT_EQ(rates["emf_raw_data"], 100);  // not of the gear
  }

  // The stream runs at the gear, each message stamped one period after the
  // one before; a rate request decimates below it.
  const std::uint16_t stream = subscribe(udp, sid, caps.at("imu_raw/index"));
  // Shared by all calls of next_step(), so steps are measured without gaps across the loops and
  // the rate request below.
  std::optional<std::uint64_t> last;
  // Gives the time between two successive messages of this stream by their stamps, not by their
  // arrival. The first message only fills last and the loop reads on; 0 means that nothing came
  // for 500 ms.
  auto next_step = [&]() -> std::uint64_t {
    while (auto f = udp.read_type(msg::kStreamData, 500ms)) {
      auto h = proto::decode_body<proto::StreamDataHeader>(f->payload());
      if (!h || h->stream_id != stream) continue;
      // Stores the new stamp and takes out the old one in a single step, so last is up to date
      // whether or not the function returns here.
      const auto previous = std::exchange(last, h->timestamp);
      if (previous) return h->timestamp - *previous;
    }
    return 0;
  };
  // Device time in microseconds: a period is 5000 us to within the rounding.
  for (int i = 0; i < 40; ++i) ASSERT_NEAR(static_cast<double>(next_step()), 5000.0, 1.0) << i;
  // 50 Hz out of the 200 Hz gear means one message in four, so the step grows from 5000 us to 4 *
  // 5000 = 20000 us.
  const auto slower = kivo_core::codec::encode_postcard(sc::RateRequest{"imu_raw/index", 50});
  auto r = set(udp, sid, caps.at("rate/request"), slower);
  ASSERT_TRUE(r);
  ASSERT_EQ(status_of(*r), st(StatusCode::Success));
  // Messages sent before the request may still be on their way.
  std::uint64_t step = 0;
  // Reads past the old 5000 us steps until one reaches 20000 less the 1 us tolerance. The limit of
  // 400 keeps the loop from running on if the rate never changes.
  for (int i = 0; i < 400 && step < 19999; ++i) step = next_step();
  ASSERT_NEAR(static_cast<double>(step), 20000.0, 1.0);
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(static_cast<double>(next_step()), 20000.0, 1.0) << i;
}

TEST_F(DeviceTest, BurstAndSilence) {
  start();
  const std::uint32_t sid = hello(udp);
  const auto caps = capabilities(udp, sid);
  (void)subscribe(udp, sid, caps.at("test_sub"));
  // Slowing the stream to 1 Hz makes room for the 300 ms pause that ends the reading loop below;
  // at its native 100 Hz that pause would not occur.
  const auto rate = kivo_core::codec::encode_postcard(sc::RateRequest{"test_sub", 1});
  auto slowed = set(udp, sid, caps.at("rate/request"), rate);
  ASSERT_TRUE(slowed);
  ASSERT_EQ(status_of(*slowed), st(StatusCode::Success));
  while (udp.read(100ms)) {
  }
  ASSERT_TRUE(dev->burst("test_sub", 50).ok());
  std::vector<std::uint32_t> counters;
  while (auto f = udp.read_type(msg::kStreamData, 300ms)) {
    auto h = proto::decode_body<proto::StreamDataHeader>(f->payload());
    counters.push_back(*message_counter(f->payload().subspan(kivo_core::codec::postcard_size(*h))));
  }
  // Not exactly 50, because a regular 1 Hz message can fall among those of the burst.
  ASSERT_GE(counters.size(), 50u);
  // Regular and burst messages draw on the same counter, so the numbers must run on without a gap
  // or a repeat.
  for (std::size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i], counters[i - 1] + 1);
  EXPECT_FALSE(dev->burst("hw_version", 1).ok());

  // Silent: heartbeats go unanswered (the record keeps them), then it ends by itself.
  dev->go_silent(300ms);
  EXPECT_FALSE(udp.request(msg::kHeartbeat, sid, 0, body(proto::HeartbeatReqBody{1, 0})));
  // The device still builds the answer while silent and notes it as unsent with the reason
  // "silent", so a test can tell a muted device from one that missed the request.
  const auto muted = dev->frames(is_tx(msg::kHeartbeatResp));
  ASSERT_EQ(muted.size(), 1u);
  EXPECT_FALSE(muted[0].sent);
  EXPECT_EQ(muted[0].fault, "silent");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(udp.request(msg::kHeartbeat, sid, 0, body(proto::HeartbeatReqBody{1, 0})));
}

TEST_F(DeviceTest, ReceivedFramesAreValidatedStrictly) {
  start();
  const std::uint32_t sid = hello(udp);
  const Bytes good = encode_frame(msg::kHeartbeat, sid, 9, 0, body(proto::HeartbeatReqBody{1, 0}));
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    Reject reject;
  };
  // The magic and version cases leave the checksum unrepaired and still expect their own reason,
  // so those two checks must come before the CRC. In the same way a frame one byte short or long
  // is judged by its length. A change inside the payload is found only by the CRC.
  const Case cases[] = {
      {"magic",
       [&] {
         Bytes b = good;
         b[0] = 0x58;
         return b;
       },
       Reject::BadMagic},
      {"version",
       [&] {
         Bytes b = good;
         b[1] = 0x20;
         return b;
       },
       Reject::BadVersion},
      {"crc",
       [&] {
         Bytes b = good;
         b.back() ^= 1;
         return b;
       },
       Reject::BadCrc},
      {"payload byte",
       [&] {
         Bytes b = good;
         b[19] ^= 0x40;
         return b;
       },
       Reject::BadCrc},
      {"short", [&] { return Bytes(good.begin(), good.end() - 1); }, Reject::Truncated},
      {"trailing",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       },
       Reject::TrailingBytes},
      {"too large", [&] { return encode_frame(msg::kHeartbeat, sid, 9, 0, Bytes(1481, 0)); }, Reject::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the counters as well as the frames, which the checks for exactly one rejected and no
    // accepted frame depend on.
    dev->clear_record();
    udp.send(c.make());
    // A refused frame gets no answer, so the device's record is the only sign that it has been
    // read.
    auto f = dev->wait_frame([](const RecordedFrame& r) { return r.dir == Direction::Rx; }, 1s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->reject, c.reject);
    const Stats s = dev->stats();
    EXPECT_EQ(s.rx_rejected, 1u);
    EXPECT_EQ(s.rx_frames, 0u);
    // A CRC error is counted twice, here and among the rejected frames; the other reasons count
    // just as rejected.
    EXPECT_EQ(s.rx_bad_crc, c.reject == Reject::BadCrc ? 1u : 0u);
    EXPECT_FALSE(udp.read(100ms)) << "a refused frame is not answered";
  }
  // A retransmission keeps its flag in the record.
  udp.send(encode_frame(msg::kHeartbeat, sid, 9, 0, body(proto::HeartbeatReqBody{1, 0}), proto::kFlagRetransmit));
  ASSERT_TRUE(udp.read());
  // The record was last cleared before the oversized heartbeat, so that refused frame is still in
  // it; a size of 1 means that is_rx does not pick it up.
  const auto rx = dev->frames(is_rx(msg::kHeartbeat));
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_TRUE(rx[0].retransmission());
}

TEST_F(DeviceTest, PtyCarriesTheProtocolAndUnplugs) {
  Options o = options();
  // The process id in the name keeps test processes running at the same time from using the same
  // link.
  const auto link = std::filesystem::temp_directory_path() / fmt::format("kivo-devsim-test-{}", ::getpid());
  o.pty_link = link.string();
  start(std::move(o));
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  Link pty = Link::serial(link.string());
  ASSERT_TRUE(pty.valid());

  // Garbage, a frame with a bad CRC, then a HELLO split over three writes.
  const Bytes junk{1, 2, 3};
  pty.send(junk);
  Bytes bad = encode_frame(msg::kHeartbeat, 0, 1, 0, body(proto::HeartbeatReqBody{1, 0}));
  // Damages just the checksum, so the device recognises a complete frame and counts it as a bad
  // CRC, not as garbage.
  bad.back() ^= 0xFF;
  pty.send(bad);
  const Bytes hello_frame = encode_frame(msg::kHello, 0, 2, 0, body(proto::HelloReqBody{1, 1000, 3}));
  // A serial line has no message borders, so the device has to join the pieces. The pause makes it
  // likely that each write is read separately; the last one is cut to what remains.
  for (std::size_t off = 0; off < hello_frame.size(); off += 8) {
    pty.send(
        std::span<const std::uint8_t>(hello_frame).subspan(off, std::min<std::size_t>(8, hello_frame.size() - off)));
    std::this_thread::sleep_for(5ms);
  }
  auto h = pty.read_type(msg::kHelloResp);
  ASSERT_TRUE(h);
  const std::uint32_t sid = proto::decode_response_body<proto::HelloRespBody>(h->payload())->session_id;
  Stats s = dev->stats();
  // The three junk bytes are counted on their own. The damaged frame adds nothing to them, and
  // HELLO is the one accepted frame, so the device found its place again after both.
  EXPECT_EQ(s.rx_garbage_bytes, 3u);
  EXPECT_EQ(s.rx_bad_crc, 1u);
  EXPECT_EQ(s.rx_frames, 1u);

  // Garbage before and a split answer reach the serial side as such.
  dev->add_fault({FaultKind::Garbage, msg::kHeartbeatResp, 1, 7});
  // Both rules wait for the same single heartbeat answer, which the link must put together from
  // its pieces after skipping 7 bytes.
  dev->add_fault({FaultKind::Split, msg::kHeartbeatResp, 1, 4});
  auto beat = pty.request(msg::kHeartbeat, sid, 0, body(proto::HeartbeatReqBody{1, 0}));
  ASSERT_TRUE(beat);
  EXPECT_EQ(status_of(*beat), 0);
  EXPECT_EQ(pty.garbage_seen(), 7u);

  // A client that closes and reopens the port finds the device still there.
  pty = Link::serial(dev->pty_path());
  // The old session id is still accepted, so closing the port does not end the session.
  ASSERT_TRUE(pty.request(msg::kHeartbeat, sid, 0, body(proto::HeartbeatReqBody{1, 0})));

  dev->unplug();
  // symlink_status looks at the link itself. A plain exists() follows it and would also be false
  // for a link left behind with its target gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_EQ(dev->pty_path(), "");
  EXPECT_FALSE(dev->session());
  // The client's end stays open across the unplugging. poll reports a hang-up or error whether
  // asked for or not, so POLLIN is enough to wait for it.
  pollfd p{pty.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
}

// The flash-log ring of the hand2 profile, at the wire: the head, a chunk
// request and the reply forms the rules ask for.
TEST_F(DeviceTest, FlashLogRingAnswersChunkRequests) {
  start(options("hand2"));
  const std::uint32_t sid = hello(udp);
  const auto caps = capabilities(udp, sid);
  auto read = [&](const char* path) {
    auto r = get(udp, sid, caps.at(path));
    EXPECT_TRUE(r && status_of(*r) == 0);
    return r ? Bytes(r->payload().begin() + 5, r->payload().end()) : Bytes{};
  };
  // Puts a chunk request to the device: snapshot and offset in 4 bytes each and length in 2, low
  // byte first, 10 bytes in all. It returns these bytes because a normal reply repeats them; the
  // reply itself is fetched by read("flash_log/chunk").
  auto ask = [&](std::uint32_t snapshot, std::uint32_t offset, std::uint16_t length) {
    Bytes req;
    for (int i = 0; i < 4; ++i) req.push_back(static_cast<std::uint8_t>(snapshot >> (8 * i)));
    for (int i = 0; i < 4; ++i) req.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
    req.push_back(static_cast<std::uint8_t>(length));
    req.push_back(static_cast<std::uint8_t>(length >> 8));
    auto r = set(udp, sid, caps.at("flash_log/chunk_req"), req);
    EXPECT_TRUE(r && status_of(*r) == 0);
    return req;
  };
  // Without a ring the resources hold their plain values.
  EXPECT_EQ(read("flash_log/head"), dev->profile().resource("flash_log/head")->value);

  Bytes ring(30);
  // Each byte equals its position, so a chunk's content shows directly which offset it was taken
  // from.
  for (std::size_t i = 0; i < ring.size(); ++i) ring[i] = static_cast<std::uint8_t>(i);
  dev->set_flash_log(ring);
  const std::uint32_t snap = dev->flash_snapshot_id();
  // Just the low byte; the expected head below has zeros for the rest, which holds while the
  // snapshot id is under 256.
  const auto s0 = static_cast<std::uint8_t>(snap);
  // A length byte of 20, the snapshot id in 4 bytes, then the ring size 30 in 4 bytes, low byte
  // first.
  EXPECT_EQ(read("flash_log/head"), (Bytes{20, s0, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  const Bytes req = ask(snap, 4, 8);
  // The length 19 counts what follows it: 1 status byte, the 10 request bytes repeated, and 8 data
  // bytes, which are the ring's positions 4 to 11.
  Bytes full{19, 1};
  full.insert(full.end(), req.begin(), req.end());
  for (std::uint8_t b = 4; b < 12; ++b) full.push_back(b);
  EXPECT_EQ(read("flash_log/chunk"), full);
  ask(snap, 24, 100);  // cut at the ring's end
  // The length byte, then 11 bytes of status and repeated request, then 30 - 24 = 6 data bytes
  // although 100 were asked for.
  EXPECT_EQ(read("flash_log/chunk").size(), 1u + 11u + 6u);
  ask(snap, 30, 4);
  // Offset 30 is just past the last byte, so there is nothing to send and the status at index 1 is
  // an error, not an empty success.
  EXPECT_EQ(read("flash_log/chunk")[1], 253);

  // Asks for the first chunk again, since the device answers the latest request and that was the
  // one past the end.
  ask(snap, 4, 8);
  // The rules are used one per read in the order added: foreign, legacy, short status, and then
  // the normal reply again.
  dev->add_flash_reply({FlashReply::Foreign, 1});
  dev->add_flash_reply({FlashReply::Legacy, 1});
  dev->add_flash_reply({FlashReply::ShortStatus, 1, 0x7F});
  const Bytes foreign = read("flash_log/chunk");
  EXPECT_EQ(foreign[1], 1);
  // Index 6 is the low byte of the repeated offset, behind the length, the status and 4 bytes of
  // snapshot id. A client must compare it to notice a reply that is not its own.
  EXPECT_EQ(foreign[6], 0);  // offset 0 echoed, 4 asked
  // The legacy form does not repeat the request: the length 9 covers a status of 0 and the 8 data
  // bytes.
  EXPECT_EQ(read("flash_log/chunk"), (Bytes{9, 0, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(read("flash_log/chunk"), (Bytes{1, 0x7F}));
  EXPECT_EQ(read("flash_log/chunk"), full);  // rules used up

  dev->add_flash_reply({FlashReply::Invalidated, 1});
  EXPECT_EQ(read("flash_log/chunk")[1], 254);
  // Invalidating moves the device on to a new snapshot, while the pending request still names the
  // old one.
  EXPECT_EQ(dev->flash_snapshot_id(), snap + 1);
  EXPECT_EQ(read("flash_log/chunk")[1], 254);  // the old snapshot stays invalid
  // One for each call of ask(). Reading the chunk again uses the stored request and adds none.
  EXPECT_EQ(dev->flash_requests().size(), 4u);
}

}  // namespace
}  // namespace kivo_devsim

namespace kivo_devsim {
namespace {

// A replay stream switched to another file plays that file from its first
// payload with the next message, and keeps counting its messages.
TEST_F(DeviceTest, ReplaySwitchPlaysTheNewFileFromItsFirstPayload) {
  Options o = options();
  for (auto& r : o.profile.resources) {
    // The replay is set up in the profile before the start, so the stream plays the file from its
    // first message.
    if (r.path != "test_sub") continue;
    r.stream.pattern = Pattern::Replay;
    r.stream.replay_file = "first.bin";
    // Each payload: seq 0, timestamp 0, then a marker byte.
    r.stream.replay = std::make_shared<const ReplayPayloads>(ReplayPayloads{{0, 0, 0xA1}, {0, 0, 0xA2}});
  }
  start(std::move(o));
  const std::uint32_t sid = hello(udp);
  const auto caps = capabilities(udp, sid);
  (void)subscribe(udp, sid, caps.at("test_sub"));
  // Returns the message's sequence number and its marker byte. The payloads hold 0 as number, so
  // any other value was put there by the device.
  auto next = [&]() -> std::pair<std::uint32_t, std::uint8_t> {
    auto f = udp.read_type(msg::kStreamData);
    EXPECT_TRUE(f);
    if (!f) return {0, 0};
    auto h = proto::decode_body<proto::StreamDataHeader>(f->payload());
    const auto data = f->payload().subspan(kivo_core::codec::postcard_size(*h));
    // The seq varint: one byte while the counter stays below 128.
    EXPECT_LT(data[0], 0x80);
    return {data[0], data.back()};
  };
  // Either marker is accepted; what matters is that the old file is playing before the switch.
  const auto first = next();
  EXPECT_TRUE(first.second == 0xA1 || first.second == 0xA2);

  // Refused because test_param is not a replay stream; the next line is refused because there is
  // no payload to play.
  EXPECT_FALSE(dev->set_replay("test_param", std::make_shared<const ReplayPayloads>(ReplayPayloads{{0, 0, 1}})));
  EXPECT_FALSE(dev->set_replay("test_sub", std::make_shared<const ReplayPayloads>()));
  ASSERT_TRUE(dev->set_replay(
      "test_sub", std::make_shared<const ReplayPayloads>(ReplayPayloads{{0, 0, 0xB1}, {0, 0, 0xB2}, {0, 0, 0xB3}})));
  // Messages already on their way carry the old file; the first of the new
  // one is its first payload, and the rest follow in order.
  auto got = next();
  while (got.second == 0xA1 || got.second == 0xA2) got = next();
  EXPECT_EQ(got.second, 0xB1);
  const std::uint32_t seq = got.first;
  // After the third payload the file starts over, so 0xB1 follows 0xB3.
  for (std::uint8_t want : {0xB2, 0xB3, 0xB1}) {
    const auto m = next();
    EXPECT_EQ(m.second, want);
    // The number must lie above that of the first new message, so it does not start again with the
    // file, not even when the file wraps.
    EXPECT_GT(m.first, seq);
  }
}

}  // namespace
}  // namespace kivo_devsim
