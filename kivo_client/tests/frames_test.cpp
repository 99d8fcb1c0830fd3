/*
 * Checks the frames that the request builders produce, down to the encoded bytes. The tests build
 * a frame, then compare its header and payload or pass it through the local `encode` helper and
 * compare the wire form. The size tests separate two limits: what a builder accepts as payload and
 * what fits the send buffer.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kivo_client/frames.hpp"
#include "kivo_testing/result.hpp"
#include "test_util.hpp"

namespace {

using namespace kivo_client;
using kivo_client::testing::hex;
namespace proto = kivo_core::proto;
using Bytes = std::vector<std::uint8_t>;

// Encodes into a buffer of the maximum frame length and returns only the bytes written. `KIVO_TRY`
// hands an encode error straight back, which is how the size test sees BufferTooSmall.
kivo::Result<Bytes, CodecError> encode(WireFrame f) {
  std::array<std::uint8_t, proto::kMaxFrameLen> buf{};
  const std::size_t n = KIVO_TRY(f.encode(buf));
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(RequestFrames, WorkedFrames) {
  struct Case {
    const char* name;
    kivo::Result<WireFrame, ProtocolError> frame;
    Bytes wire;
  };
  const Case cases[] = {
      {"DISCOVER seq 0, reply port 0", build_discover_frame(0, 0),
       hex("57 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 B8 95")},
      {"GET session 1, node 3, resource 5, seq 7 from the actor", build_request_frame(1, 3, 0, 5).map([](WireFrame f) {
         // The builder takes no sequence number and leaves it 0, so the test fills it in before
         // encoding.
         f.header.seq = 7;
         return f;
       }),
       hex("57 10 20 00 01 00 00 00 07 00 00 00 00 00 03 00 03 00 01 00 05 FA BE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.frame.ok());
    EXPECT_EQ(encode(*c.frame).value(), c.wire);
  }
}

TEST(RequestFrames, HeadersAndBodies) {
  struct Case {
    const char* name;
    kivo::Result<WireFrame, ProtocolError> frame;
    WireHeader header;
    Bytes payload;
  };
  // Numbers in these bodies are mostly varints: 300 becomes AC 02, and the signed -3 is
  // zigzag-coded to 05. The SET resource is fixed-width little-endian instead, so 0x0102 becomes
  // 02 01.
  const Case cases[] = {
      {"GET", build_request_frame(0x11223344, 9, 0, 300), WireHeader::make(proto::msg::kGet, 0x11223344, 0, 9),
       hex("01 00 AC 02")},
      {"DISCOVER", build_discover_frame(1, 50001), WireHeader::make(proto::msg::kDiscover, 0, 1, 0),
       hex("01 D1 86 03")},
      {"TIME_SYNC", build_time_sync_frame(5, 6, 1700000000000000ull), WireHeader::make(proto::msg::kTimeSync, 5, 6, 0),
       hex("01 80 80 F9 C0 C1 C4 82 03")},
      {"TIME_APPLY -3", build_time_apply_frame(5, 7, -3), WireHeader::make(proto::msg::kTimeApply, 5, 7, 0),
       hex("01 05")},
      {"SET", build_payload_frame(8, 2, 0, 0x0102, hex("AA BB")), WireHeader::make(proto::msg::kSet, 8, 0, 2),
       hex("01 00 00 02 01 AA BB")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.frame.ok());
    WireHeader expected = c.header;
    // `make` takes no payload length, so the expected header gets it from the expected bytes.
    expected.payload_len = static_cast<std::uint16_t>(c.payload.size());
    EXPECT_EQ(c.frame->header, expected);
    EXPECT_EQ(Bytes(c.frame->payload().begin(), c.frame->payload().end()), c.payload);
  }
}

// A SET body puts 5 bytes before the value and the frame adds 20. So 1475 + 5 + 20 fills the
// 1500-byte buffer exactly, while 1495 needs 1520.
TEST(RequestFrames, SetValueLimits) {
  // 1475 bytes is the largest value that can be sent.
  auto largest = build_payload_frame(1, 1, 0, 1, Bytes(1475, 0x5A));
  ASSERT_TRUE(largest.ok());
  auto wire = encode(*largest);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(wire->size(), 1500u);
  EXPECT_TRUE(WireFrame::decode(*wire).ok());

  // 1495 bytes build (1500-byte payload) but do not fit the send buffer.
  auto full = build_payload_frame(1, 1, 0, 1, Bytes(1495, 0x5A));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(kivo_testing::error_of(encode(*full)), CodecError::BufferTooSmall);

  // With 1496 the payload would be 1501 bytes, so the builder itself fails, before any encoding.
  for (std::size_t n : {1496u, 2043u, 2044u, 4000u}) {
    auto r = build_payload_frame(1, 1, 0, 1, Bytes(n, 0x5A));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error(), ProtocolError(ProtocolError::SerializeError{})) << n;
    EXPECT_EQ(r.error().to_string(), "Payload serialize error");
  }
}

// The second template argument is the staging size. This body encodes to 5 bytes, so 32 is ample
// and 4 is one too few.
TEST(RequestFrames, StagingAndFrameSizesOfTheCompactPath) {
  // A SUB body in a compact frame; a body over its staging room fails.
  auto sub = build_body_frame<CompactWireFrame, 32>(proto::msg::kSub, 4, 0, 2, proto::SubReqBody{1, 300, 5, 100});
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(Bytes(sub->payload().begin(), sub->payload().end()), hex("01 AC 02 05 64"));
  auto cramped = build_body_frame<CompactWireFrame, 4>(proto::msg::kSub, 4, 0, 2, proto::SubReqBody{1, 300, 5, 100});
  ASSERT_FALSE(cramped.ok());
  EXPECT_TRUE(cramped.error().is<ProtocolError::SerializeError>());
}

}  // namespace
