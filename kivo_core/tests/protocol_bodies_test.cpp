/*
 * Checks how message bodies are turned into postcard bytes and back, using worked byte strings,
 * limits, truncated input and round trips. encode_body writes into a buffer supplied by the
 * caller, and decode_body reads a body and ignores bytes after it. Responses have a three-byte
 * status prefix before the body, which decode_response_body and decode_set_response_body step
 * over; the latter also hands back the bytes that follow the body. The helpers at the top build
 * pages byte by byte, so the decoder can be given input that the encoder would not produce.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "kivo_core/protocol/bodies.hpp"
#include "kivo_testing/core/codec_test_util.hpp"
#include "kivo_testing/result.hpp"

namespace {

using namespace kivo_core::proto;
using kivo_core::CodecError;
using kivo_core::ResourceInfo;
using kivo_core::ResourcePriority;
using kivo_core::codec::testing::hex;
using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes encoded(const T& body) {
  std::array<std::uint8_t, 4096> buf{};
  auto n = encode_body(body, buf);
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one. A failed encode gives an empty vector.
  EXPECT_TRUE(n.ok());
  return n.ok() ? Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : Bytes{};
}

Bytes with_prefix(const Bytes& body, std::uint16_t status = 0) {
  // The status is a little-endian u16 followed by one more byte, so status 300 would give 2C 01
  // 01.
  Bytes p = {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8), 0x01};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

NodeInfo node(std::uint16_t id, std::string_view path) { return NodeInfo::make(id, 2, path); }

// Postcard of a NodeListRespBody with `count` nodes, each "n" + index.
Bytes node_list_page(std::size_t count) {
  // The count is written as a single byte, which is a correct varint only below 128. Node 1
  // becomes 01 02 02 6E 62: id, type, path length, then "nb".
  Bytes b = {0x07, 0x01, 0x00, static_cast<std::uint8_t>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes n = {static_cast<std::uint8_t>(i), 0x02, 0x02, 'n', static_cast<std::uint8_t>('a' + i)};
    b.insert(b.end(), n.begin(), n.end());
  }
  return b;
}

// Postcard of one NodeTypeInfo with one resource built from the parts.
Bytes node_type_page(const Bytes& path_field, std::uint8_t priority, std::uint8_t internal) {
  Bytes b = {0x01, 0x01, 0x00, /*types*/ 0x01, /*type_id*/ 0x05, /*resources*/ 0x01, /*resource_id*/ 0x09};
  b.insert(b.end(), path_field.begin(), path_field.end());
  // The schema id takes two varint bytes: 0x14A is 330, or 2 * 128 + 74, so the low seven bits
  // with the continuation bit give CA and the rest gives 02.
  const Bytes tail = {/*access*/ 0x1F, /*schema_id 0x14A*/ 0xCA, 0x02, priority, internal};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Reduces the result to an optional error, so decoders of different body types share one signature
// and fit into the same table.
template <class T>
std::optional<CodecError> decode_error(const Bytes& bytes) {
  auto r = decode_body<T>(bytes);
  return r.ok() ? std::nullopt : std::optional(r.error());
}

Bytes text_field(std::size_t len) {
  // One length byte is enough for lengths below 128; a longer text would need a second varint
  // byte.
  Bytes b = {static_cast<std::uint8_t>(len)};
  b.insert(b.end(), len, 'p');
  return b;
}

TEST(Bodies, WorkedRequestBodies) {
  struct Case {
    const char* name;
    Bytes bytes;
    Bytes expected;
  };
  // Unsigned fields are varints with seven bits per byte, low group first: 1000 is 7 * 128 + 104,
  // giving E8 07. Signed values are zigzag coded first, so -3 becomes 5. 2^35 needs five empty
  // groups of 80 before the final 01.
  const Case cases[] = {
      {"HELLO interval 1000, count 3", encoded(HelloReqBody{1, 1000, 3}), hex("01 E8 07 03")},
      {"SUB request 300, resource 5, param 100", encoded(SubReqBody{1, 300, 5, 100}), hex("01 AC 02 05 64")},
      {"TIME_APPLY -3", encoded(TimeApplyReqBody{1, -3}), hex("01 05")},
      {"DISCONNECT", encoded(DisconnectReqBody{1, 0}), hex("01 00")},
      {"DISCOVER reply port 0", encoded(DiscoverReqBody{1, 0}), hex("01 00")},
      {"GET resource 5", encoded(GetReqBody{1, 0, 5}), hex("01 00 05")},
      {"u16 65535", encoded(GetReqBody{1, 0, 65535}), hex("01 00 FF FF 03")},
      {"PUB param 0", encoded(PubReqBody{1, 2, 3, 0}), hex("01 02 03 00")},
      {"CANCEL stream 300", encoded(CancelReqBody{1, 1, 300}), hex("01 01 AC 02")},
      {"page request", encoded(PageReqBody{1, 1, 0}), hex("01 01 00")},
      {"HEARTBEAT 2^35", encoded(HeartbeatReqBody{1, 1ull << 35}), hex("01 80 80 80 80 80 01")},
      {"TIME_SYNC 0", encoded(TimeSyncReqBody{1, 0}), hex("01 00")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST(Bodies, EncodeRefusesASmallStagingBuffer) {
  std::array<std::uint8_t, 4> small{};
  // The HELLO body is 01 E8 07 03 and fills the four bytes exactly. The SUB body below needs five,
  // because 300 takes two, and it reports SerializeError, not BufferTooSmall.
  EXPECT_EQ(encode_body(HelloReqBody{1, 1000, 3}, small).value(), 4u);
  EXPECT_EQ(kivo_testing::error_of(encode_body(SubReqBody{1, 300, 5, 100}, small)), CodecError::SerializeError);
  EXPECT_EQ(kivo_core::to_string(CodecError::SerializeError), "Serialization error");
}

TEST(Bodies, VarintLimitsOfU16Fields) {
  struct Case {
    Bytes bytes;
    bool decodes;
  };
  // FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535, the largest value; with 04 as third byte it
  // would be 81919. A third byte with the continuation bit is refused, since a u16 has at most
  // three bytes. The needlessly long zero 80 00 is accepted.
  const Case cases[] = {
      {hex("01 00 FF FF 03"), true}, {hex("01 00 FF FF 04"), false}, {hex("01 00 FF FF 83 00"), false},
      {hex("01 00 80 00"), true},    {hex("01 00 FF"), false},       {hex("01 00"), false},
  };
  for (const auto& c : cases) {
    auto r = decode_body<GetReqBody>(c.bytes);
    EXPECT_EQ(r.ok(), c.decodes) << kivo_core::codec::testing::to_hex(c.bytes);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), CodecError::DeserializeError);
    }
  }
  EXPECT_EQ(decode_u16(hex("FF FF 03")).value(), 65535);
  EXPECT_EQ(kivo_testing::error_of(decode_u16(hex("FF FF 04"))), CodecError::DeserializeError);
  EXPECT_EQ(decode_u16(hex("64 EE")).value(), 100);  // trailing bytes ignored
}

TEST(Bodies, ResponseBodiesDecodeAfterThePrefix) {
  // The serial number and the address are fixed arrays, 16 and 4 raw bytes without a length in
  // front. The port is a varint: 3 * 16384 + 6 * 128 + 81 = 50001.
  const Bytes discover =
      hex("02 02 07 01 D1 86 03 "                             // model 2, fw 2.7.1, port 50001
          "53 4E 2D 30 30 31 00 00 00 00 00 00 00 00 00 00 "  // "SN-001"
          "C0 A8 01 14");                                     // 192.168.1.20
  auto d = decode_response_body<DiscoverRespBody>(with_prefix(discover));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->model, 2);
  EXPECT_EQ(d->fw_version, (FwVersionPayload{2, 7, 1}));
  EXPECT_EQ(d->port, 50001);
  EXPECT_EQ(d->serial_number[0], 'S');
  EXPECT_EQ(d->serial_number[6], 0);
  EXPECT_EQ(kivo_core::format_ipv4_endpoint(*d), "192.168.1.20:50001");
  // Port 0 yields no endpoint text, even though the address is still set.
  d->port = 0;
  EXPECT_EQ(kivo_core::format_ipv4_endpoint(*d), std::nullopt);

  // The final FF lies after the four fields and is ignored.
  auto hello = decode_response_body<HelloRespBody>(with_prefix(hex("2A E8 07 03 00 FF")));
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(*hello, (HelloRespBody{42, 1000, 3, 0}));

  auto sub = decode_response_body<SubRespBody>(with_prefix(hex("01 07 64")));
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->stream_id, 7);

  const Bytes ts_payload = with_prefix(hex("01 02 03"));
  // Skipping the prefix by hand and calling decode_body is the other way to read a response body.
  auto ts = decode_body<TimeSyncRespBody>(std::span(ts_payload).subspan(kStatusPrefixLen));
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(*ts, (TimeSyncRespBody{1, 2, 3}));

  // Fewer than three bytes is BufferTooSmall, not DeserializeError.
  EXPECT_EQ(kivo_testing::error_of(decode_response_body<SubRespBody>(hex("00 00"))), CodecError::BufferTooSmall);
  EXPECT_EQ(kivo_testing::error_of(decode_set_response_body(hex("00 00"))), CodecError::BufferTooSmall);
  // Here the prefix is complete, so the error comes from the empty body behind it.
  EXPECT_EQ(kivo_testing::error_of(decode_response_body<SubRespBody>(hex("00 00 01"))), CodecError::DeserializeError);
  EXPECT_EQ(kivo_testing::error_of(decode_response_body<HelloRespBody>(with_prefix(hex("2A E8 07")))),
            CodecError::DeserializeError);
}

TEST(Bodies, SetResponseHandsOnTheBytesAfterItsBody) {
  const Bytes payload = with_prefix(hex("AC 02 C8 01"));  // request 300, then u16 200
  auto r = decode_set_response_body(payload);
  ASSERT_TRUE(r.ok());
  // AC 02 is 2 * 128 + 44 = 300. What remains is not interpreted by the decoder; the caller reads
  // it, here as the varint 200.
  EXPECT_EQ(r->body.request_id, 300);
  EXPECT_EQ(Bytes(r->rest.begin(), r->rest.end()), hex("C8 01"));
  EXPECT_EQ(decode_u16(r->rest).value(), 200);

  auto bare = decode_set_response_body(with_prefix(hex("05")));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->rest.empty());
  // A prefix with no body fails, whereas a body with nothing after it is fine and gives an empty
  // rest.
  EXPECT_EQ(kivo_testing::error_of(decode_set_response_body(with_prefix({}))), CodecError::DeserializeError);
}

TEST(Bodies, BoundedFieldsAndEnumerations) {
  using Decode = std::optional<CodecError> (*)(const Bytes&);
  const Decode list = &decode_error<NodeListRespBody>;
  const Decode types = &decode_error<NodeTypeRespBody>;
  struct Case {
    const char* name;
    Decode decode;
    Bytes bytes;
    bool decodes;
  };
  // The limits come in pairs, the last accepted value beside the first refused one: 16 nodes, 32
  // path bytes, priority 4. A bool may only be 0 or 1. In the last case C3 opens a two-byte UTF-8
  // sequence, but 28 cannot continue it.
  const Case cases[] = {
      {"16 nodes", list, node_list_page(16), true},
      {"17 nodes", list, node_list_page(17), false},
      {"resource path of 32 bytes", types, node_type_page(text_field(32), 4, 1), true},
      {"resource path of 33 bytes", types, node_type_page(text_field(33), 4, 1), false},
      {"priority 4", types, node_type_page(text_field(3), 4, 0), true},
      {"priority 5", types, node_type_page(text_field(3), 5, 0), false},
      {"internal 2", types, node_type_page(text_field(3), 0, 2), false},
      {"invalid UTF-8 path", types, node_type_page(hex("02 C3 28"), 0, 0), false},
  };
  for (const auto& c : cases) {
    const auto error = c.decode(c.bytes);
    EXPECT_EQ(!error.has_value(), c.decodes) << c.name;
    if (error) {
      EXPECT_EQ(*error, CodecError::DeserializeError) << c.name;
    }
  }

  // Node paths: 24 bytes decode, 25 fail.
  for (std::size_t len : {24u, 25u}) {
    Bytes b = {0x00, 0x01, 0x00, 0x01, /*node*/ 0x01, 0x02};
    const Bytes path = text_field(len);
    b.insert(b.end(), path.begin(), path.end());
    EXPECT_EQ(decode_body<NodeListRespBody>(b).ok(), len == 24) << len;
  }

  // A page that decodes is checked field by field, since the table above only tells success from
  // failure.
  auto page = decode_body<NodeTypeRespBody>(node_type_page(text_field(3), 3, 1));
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->node_types.size(), 1u);
  ASSERT_EQ(page->node_types[0].resources.size(), 1u);
  const ResourceInfo& r = page->node_types[0].resources[0];
  EXPECT_EQ(r.resource_id, 9);
  EXPECT_EQ(r.path(), "ppp");
  EXPECT_EQ(r.access, 0x1F);
  EXPECT_EQ(r.schema_id, 0x14A);
  EXPECT_EQ(r.default_priority, ResourcePriority::High);
  EXPECT_TRUE(r.internal);
}

TEST(Bodies, PagesRoundTripForTheBridgeEncoders) {
  NodeTypeRespBody types{3, 2, 1, {}};
  types.node_types.push_back({1,
                              {ResourceInfo::make(1, "joint/states", 0x05, 0x130, ResourcePriority::Highest),
                               ResourceInfo::make(2, std::string(32, 'x'), 0x02, 0x11, ResourcePriority::Lowest)}});
  types.node_types.push_back({2, {}});
  types.node_types[1].resources.push_back(ResourceInfo::make(3, "", 0, 0, ResourcePriority::Normal));
  // ResourceInfo::make takes no argument for this flag, so it is set afterwards to carry a true
  // value through the round trip.
  types.node_types[1].resources[0].internal = true;
  auto t = decode_body<NodeTypeRespBody>(encoded(types));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, types);

  NodeListRespBody list{4, 1, 0, {}};
  for (std::uint16_t i = 0; i < 16; ++i) ASSERT_TRUE(list.nodes.push_back(node(i, "hand/finger_" + std::to_string(i))));
  // The list holds 16 nodes at most; a further push_back reports false and leaves the list as it
  // was, as the comparison with the decoded copy relies on 16 being a legal count.
  EXPECT_FALSE(list.nodes.push_back(node(16, "x")));
  const Bytes bytes = encoded(list);
  auto l = decode_body<NodeListRespBody>(bytes);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*l, list);

  // Trailing bytes after a body are ignored.
  Bytes longer = bytes;
  longer.insert(longer.end(), {0xFF, 0xFF, 0xFF});
  EXPECT_EQ(decode_body<NodeListRespBody>(longer).value(), list);
}

TEST(Bodies, TruncationAnywhereFails) {
  NodeTypeRespBody types{3, 1, 0, {}};
  types.node_types.push_back({1, {ResourceInfo::make(1, "a/b", 0x05, 0x130, ResourcePriority::High)}});
  const Bytes full = encoded(types);
  // The loop stops before the full size, so each proper prefix is tried, the empty one included.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_EQ(kivo_testing::error_of(decode_body<NodeTypeRespBody>(std::span(full).first(n))),
              CodecError::DeserializeError)
        << n;
  }
  // A count far beyond the input fails when the input runs out.
  EXPECT_EQ(kivo_testing::error_of(decode_body<NodeTypeRespBody>(hex("01 01 00 FF FF FF FF 0F 01 00"))),
            CodecError::DeserializeError);
  // The resource count here is 2^63 - 1, from nine varint bytes of seven set bits. Reserving room
  // for a count before reading its elements would break on such input.
  EXPECT_EQ(kivo_testing::error_of(decode_body<NodeTypeRespBody>(hex("01 01 00 01 05 FF FF FF FF FF FF FF FF 7F"))),
            CodecError::DeserializeError);
}

TEST(Bodies, StreamHeaders) {
  const Bytes payload = hex("02 80 01 AA BB");  // stream 2, timestamp 128, then data
  auto h = decode_body<StreamDataHeader>(payload);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, (StreamDataHeader{2, 128}));
  // 02 takes one byte and 128 takes two, 80 01. The header length depends on the values, so the
  // data offset must be computed from the decoded header.
  EXPECT_EQ(kivo_core::codec::postcard_size(*h), 3u);  // where the data starts

  FragmentedStreamDataHeader f{7, 1700000000123456ull, 3000, 2048, 2, 3};
  EXPECT_EQ(decode_body<FragmentedStreamDataHeader>(encoded(f)).value(), f);
}

TEST(Bodies, NodeInfoMakeAndFragmentCount) {
  EXPECT_EQ(NodeInfo::make(1, 2, std::string(24, 'a')).path, std::string(24, 'a'));
  // A path beyond 24 bytes is dropped whole, not cut, while the ids are kept. Callers can notice
  // this only by the empty path.
  const NodeInfo too_long = NodeInfo::make(1, 2, std::string(25, 'a'));
  EXPECT_TRUE(too_long.path.empty());
  EXPECT_EQ(too_long.node_id, 1);
  EXPECT_EQ(too_long.type_id, 2);

  struct Case {
    std::size_t total;
    std::size_t count;
  };
  // The count rounds up, so 1025 bytes need 2 fragments, but an empty payload still counts as 1.
  // Nothing caps the result at 64.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{1024, 1}, Case{1025, 2}, Case{65536, 64}, Case{65537, 65}}) {
    EXPECT_EQ(fragment_count(c.total, 1024), c.count) << c.total;
  }
}

}  // namespace
