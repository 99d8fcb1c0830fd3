/*
 * Checks the wire frame: an 18-byte little-endian header, the payload and a two-byte CRC trailer.
 * A frame is filled through set_payload and append, encode writes it out with the length and
 * checksum, and decode or decode_into verifies the bytes before giving a frame. The tests pin
 * worked frames, the order in which decoding errors are reported, and the capacity limits. They
 * also cover the status prefixes of responses and two headers with a fixed layout. The CRC is
 * compared with a simple bitwise version defined here.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string_view>
#include <vector>

#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_testing/core/codec_test_util.hpp"
#include "kivo_testing/result.hpp"

namespace {

using namespace kivo_core::proto;
using kivo_core::CodecError;
using kivo_core::codec::testing::hex;
using Bytes = std::vector<std::uint8_t>;

// Bit-at-a-time CRC-16/CCITT-FALSE, the reference for the table-driven one.
std::uint16_t reference_crc(const Bytes& bytes) {
  std::uint16_t crc = 0xFFFF;
  for (auto b : bytes) {
    // The byte enters at the top because this CRC works from the most significant bit down.
    crc ^= static_cast<std::uint16_t>(b << 8);
    // When the top bit is set, it is shifted out and the polynomial 0x1021 is applied. The cast
    // drops the bit that moves past position 15, since the shift is done in int.
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The frame is taken by value because encode updates its payload_len; this way the const frames in
// the case tables can be passed and stay unchanged.
Bytes encode(WireFrame f) {
  std::array<std::uint8_t, kMaxFrameLen> buf{};
  auto n = f.encode(buf);
  EXPECT_TRUE(n.ok());
  return n.ok() ? Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : Bytes{};
}

template <class Body>
WireFrame frame_with(WireHeader h, const Body& body) {
  std::array<std::uint8_t, 32> staging{};
  WireFrame f(h);
  auto n = encode_body(body, staging);
  EXPECT_TRUE(n.ok());
  // The frame outlives the staging array, so this helper relies on set_payload copying the bytes.
  EXPECT_TRUE(f.set_payload(std::span<const std::uint8_t>(staging.data(), *n)).ok());
  return f;
}

// A valid frame with `payload_len` payload bytes of a counting pattern.
Bytes valid_frame(std::size_t payload_len, std::uint8_t msg_type = msg::kStreamData) {
  // The header values have distinct bytes, so a swapped byte order or a mixed-up field would show
  // when they are read back.
  WireFrame f(WireHeader::make(msg_type, 0x01020304, 0x0A0B0C0D, 0x0506));
  Bytes payload(payload_len);
  // The pattern runs 1, 8, 15 and so on; as 7 is odd, it repeats only after 256 bytes, which makes
  // shifted or lost bytes visible.
  for (std::size_t i = 0; i < payload_len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
  EXPECT_TRUE(f.set_payload(payload).ok());
  return encode(f);
}

TEST(FrameCrc, CheckValuesOfPlainAndAugmentedForms) {
  const Bytes text = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0x29B1 is the published check value of CRC-16/CCITT-FALSE for the digits 1 to 9.
  EXPECT_EQ(crc16_ccitt(text), 0x29B1);
  // frame_crc16 ignores the trailer slot's content and counts it as 00 00.
  for (const Bytes& trailer : {Bytes{0, 0}, Bytes{0xAB, 0xCD}}) {
    Bytes frame = text;
    frame.insert(frame.end(), trailer.begin(), trailer.end());
    EXPECT_EQ(frame_crc16(frame), 0x0B84);
  }
  // Input shorter than the two-byte trailer gives 0 instead of reading out of range. With exactly
  // two bytes there is only the trailer, counted as two zeros.
  EXPECT_EQ(frame_crc16({}), 0);
  EXPECT_EQ(frame_crc16(Bytes{0x57}), 0);
  EXPECT_EQ(frame_crc16(Bytes{0, 0}), reference_crc({0, 0}));
  EXPECT_TRUE(packet_crc16_matches(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0}, 0x0B84));
  // The same value with its bytes swapped must not match.
  EXPECT_FALSE(packet_crc16_matches(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0}, 0x840B));
}

TEST(FrameCrc, TableDrivenMatchesBitwiseAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  Bytes data(300);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t off = 0; off < 8; ++off) {
    // Lengths grow by one up to 16 and then in wider steps, which tests short inputs densely and
    // keeps the number of runs small.
    for (std::size_t len = 0; off + len <= data.size(); len += 1 + len / 16) {
      const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(off),
                        data.begin() + static_cast<std::ptrdiff_t>(off + len));
      ASSERT_EQ(crc16_ccitt(piece), reference_crc(piece)) << off << "+" << len;
    }
  }
}

TEST(WireFrame, WorkedFramesEncodeAndDecodeByteForByte) {
  struct Case {
    const char* name;
    WireFrame frame;
    Bytes wire;
  };
  // In the GET frame, 57 10 20 00 are magic, version, type and flags. Then come session 1 and seq
  // 7 with four bytes each, two reserved bytes, node 3 and payload length 3 with two each. The
  // payload 01 00 05 and the CRC bring it to 23 bytes.
  const Case cases[] = {
      {"DISCOVER seq 0, reply port 0",
       frame_with(WireHeader::make(msg::kDiscover, 0, 0, 0), DiscoverReqBody{kBodyVersion, 0}),
       hex("57 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 B8 95")},
      {"GET session 1, seq 7, node 3, resource 5",
       frame_with(WireHeader::make(msg::kGet, 1, 7, 3), GetReqBody{kBodyVersion, 0, 5}),
       hex("57 10 20 00 01 00 00 00 07 00 00 00 00 00 03 00 03 00 01 00 05 FA BE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.frame), c.wire);
    auto decoded = WireFrame::decode(c.wire);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.frame);
  }
}

TEST(WireHeader, DecodeChecksInOrder) {
  const Bytes good = hex("57 10 20 00 01 00 00 00 07 00 00 00 00 00 03 00 03 00");
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<CodecError> error;
    std::string_view text;
  };
  auto with = [&](std::size_t i, std::uint8_t v) {
    Bytes b = good;
    b[i] = v;
    return b;
  };
  // The length is checked first, then the magic, then the version, so two bytes with a bad magic
  // still report missing data. Only the high half of the version must match: 0x10 and 0x1F pass,
  // 0x0F and 0x20 do not.
  const Case cases[] = {
      {"empty", {}, CodecError::InsufficientData, "Insufficient data"},
      {"17 bytes", Bytes(good.begin(), good.end() - 1), CodecError::InsufficientData, "Insufficient data"},
      {"short with bad magic", Bytes{0x00, 0x10}, CodecError::InsufficientData, "Insufficient data"},
      {"bad magic", with(0, 0x56), CodecError::InvalidMagic, "Invalid magic number"},
      {"bad magic and version", with(0, 0x00), CodecError::InvalidMagic, "Invalid magic number"},
      {"version 0x0F", with(1, 0x0F), CodecError::UnsupportedVersion, "Unsupported protocol version"},
      {"version 0x20", with(1, 0x20), CodecError::UnsupportedVersion, "Unsupported protocol version"},
      {"version 0x1F", with(1, 0x1F), std::nullopt, ""},
      {"version 0x10", good, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = WireHeader::decode(c.bytes);
    // ASSERT ends the test on a mismatch, so error() below is reached only when decoding did fail.
    ASSERT_EQ(h.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(h.error(), *c.error);
      EXPECT_EQ(kivo_core::to_string(h.error()), c.text);
    }
  }
}

TEST(WireHeader, FieldsRoundTripAsStoredWithoutForcingMagicOrVersion) {
  WireHeader h;
  h.magic = 0x12;
  h.version = 0x34;
  h.msg_type = 0x51;
  h.flags = 0xFF;
  h.session_id = 0xDEADBEEF;
  h.seq = 0x01020304;
  h.reserved0 = 0xA5;
  h.reserved1 = 0x5A;
  h.node_id = 0xBEEF;
  h.payload_len = 0x1234;
  // One byte more than the header, to show that encode leaves what follows untouched.
  std::array<std::uint8_t, 19> out{};
  ASSERT_EQ(h.encode(out).value(), kHeaderLen);
  // Multi-byte fields are stored low byte first, so 0xDEADBEEF appears as EF BE AD DE. Magic and
  // version are written as given, even though decode would refuse them.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 18), hex("12 34 51 FF EF BE AD DE 04 03 02 01 A5 5A EF BE 34 12"));
  EXPECT_EQ(out[18], 0);

  // Any flags and reserved bytes decode unchanged.
  out[0] = kMagic;
  out[1] = kProtocolVersion;
  h.magic = kMagic;
  h.version = kProtocolVersion;
  EXPECT_EQ(WireHeader::decode(out).value(), h);

  std::array<std::uint8_t, 17> small{};
  EXPECT_EQ(kivo_testing::error_of(h.encode(small)), CodecError::BufferTooSmall);
  EXPECT_EQ(kivo_core::to_string(CodecError::BufferTooSmall), "Buffer too small");
}

TEST(WireHeader, FreshHeaderHasProtocolConstants) {
  const auto h = WireHeader::make(msg::kHello, 9, 10, 11);
  EXPECT_EQ(h.magic, 0x57);
  EXPECT_EQ(h.version, 0x10);
  EXPECT_EQ(h.msg_type, msg::kHello);
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.reserved0, 0);
  EXPECT_EQ(h.reserved1, 0);
  // The length stays 0 until a payload is set or the frame is encoded.
  EXPECT_EQ(h.payload_len, 0);
  EXPECT_EQ(h.session_id, 9u);
  EXPECT_EQ(h.seq, 10u);
  EXPECT_EQ(h.node_id, 11);
}

TEST(WireFrame, DecodeLimitsAndOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<CodecError> error;
    std::string_view text;
  };
  // 1480 payload bytes plus 18 for the header and 2 for the trailer make 1500, the largest frame
  // that decodes.
  Bytes max = valid_frame(1480);
  Bytes trailing = valid_frame(10);
  trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  // A header announcing 1481 bytes, with and without the bytes present.
  Bytes over = valid_frame(1480);
  // 1480 is 0x05C8 and 1481 is 0x05C9, so changing the low byte is enough.
  over[16] = 0xC9;  // 1481
  // A frame announcing 1481 bytes is 1501 bytes long, so one more byte completes it.
  over.push_back(0);
  Bytes over_short = over;
  // One byte short of the announced size. The result is InsufficientData, which shows that the
  // size of the input is checked before the payload limit.
  over_short.resize(1500);
  Bytes truncated = valid_frame(10);
  truncated.pop_back();
  const Case cases[] = {
      {"1480-byte payload", max, std::nullopt, ""},
      {"empty payload", valid_frame(0), std::nullopt, ""},
      {"bytes after the trailer", trailing, std::nullopt, ""},
      {"1481 announced, 1501 present", over, CodecError::PayloadTooLarge, "Payload too large"},
      {"1481 announced, 1500 present", over_short, CodecError::InsufficientData, "Insufficient data"},
      {"trailer cut", truncated, CodecError::InsufficientData, "Insufficient data"},
      {"header only", Bytes(max.begin(), max.begin() + 18), CodecError::InsufficientData, "Insufficient data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = WireFrame::decode(c.bytes);
    ASSERT_EQ(f.ok(), !c.error.has_value()) << (f.ok() ? "" : kivo_core::to_string(f.error()));
    if (c.error) {
      EXPECT_EQ(f.error(), *c.error);
      EXPECT_EQ(kivo_core::to_string(f.error()), c.text);
    } else {
      // The expected length is read from the raw bytes, low byte first, and not from the decoded
      // frame.
      const std::size_t n = c.bytes[16] | (c.bytes[17] << 8);
      EXPECT_EQ(f->payload_size(), n);
      EXPECT_EQ(f->header.payload_len, n);
      EXPECT_TRUE(std::equal(f->payload().begin(), f->payload().end(), c.bytes.begin() + 18));
      EXPECT_EQ(f->header.session_id, 0x01020304u);
      EXPECT_EQ(f->header.seq, 0x0A0B0C0Du);
      EXPECT_EQ(f->header.node_id, 0x0506);
    }
  }
}

TEST(WireFrame, EveryCoveredByteIsChecked) {
  const Bytes good = valid_frame(12);
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Magic, version and payload_len fail before the CRC check.
    if (i == 0 || i == 1 || i == 16 || i == 17) continue;
    Bytes bad = good;
    // Flipping one bit is always detected by a CRC. The loop reaches the type, flags, ids,
    // reserved bytes, payload and both trailer bytes.
    bad[i] ^= 0x01;
    auto f = WireFrame::decode(bad);
    ASSERT_FALSE(f.ok()) << "byte " << i;
    EXPECT_EQ(f.error(), CodecError::ChecksumError) << "byte " << i;
  }
  EXPECT_EQ(kivo_core::to_string(CodecError::ChecksumError), "Checksum error");
}

TEST(WireFrame, DecodeIntoLeavesTheFrameOnFailure) {
  WireFrame f;
  ASSERT_TRUE(f.decode_into(valid_frame(5)).ok());
  const WireFrame before = f;
  // The bad frame has another length than the stored one, so a partly copied header or payload
  // would make the final comparison fail.
  Bytes bad = valid_frame(9);
  bad.back() ^= 1;
  EXPECT_EQ(kivo_testing::error_of(f.decode_into(bad)), CodecError::ChecksumError);
  EXPECT_EQ(f, before);
}

TEST(WireFrame, PayloadCapacity) {
  const Bytes b1500(1500, 0xAA), b1501(1501, 0xBB);
  WireFrame f(WireHeader::make(msg::kSet, 1, 0, 0));
  ASSERT_TRUE(f.set_payload(Bytes{1, 2, 3}).ok());
  // A refused set_payload empties the frame, so the earlier three bytes are gone. A refused
  // append, tested below, keeps the payload; callers must not treat the two alike.
  EXPECT_EQ(kivo_testing::error_of(f.set_payload(b1501)), CodecError::PayloadTooLarge);
  EXPECT_EQ(f.payload_size(), 0u);
  EXPECT_EQ(f.header.payload_len, 0);

  // 1500 bytes fit the frame but not the 1500-byte encode buffer.
  ASSERT_TRUE(f.set_payload(b1500).ok());
  EXPECT_EQ(f.header.payload_len, 1500);
  std::array<std::uint8_t, kMaxFrameLen> out{};
  EXPECT_EQ(kivo_testing::error_of(f.encode(out)), CodecError::BufferTooSmall);
  // 18 + 1500 + 2 = 1520, so the same frame does encode once the buffer is large enough.
  std::array<std::uint8_t, 1520> bigger{};
  EXPECT_EQ(f.encode(bigger).value(), 1520u);

  // append: a crossing append leaves the payload as it was.
  ASSERT_TRUE(f.set_payload(Bytes(1490, 0x11)).ok());
  // 1490 + 11 is 1501, one past the capacity, and none of the 11 bytes is taken.
  EXPECT_EQ(kivo_testing::error_of(f.append(Bytes(11, 0x22))), CodecError::PayloadTooLarge);
  EXPECT_EQ(f.payload_size(), 1490u);
  ASSERT_TRUE(f.append(Bytes(10, 0x22)).ok());
  EXPECT_EQ(f.payload_size(), 1500u);
  EXPECT_EQ(f.header.payload_len, 1500);
  // These two positions are the last old byte and the first new one, which shows that append
  // continues without a gap.
  EXPECT_EQ(f.payload()[1489], 0x11);
  EXPECT_EQ(f.payload()[1490], 0x22);

  // The compact frame follows the same rules with a capacity of 64 bytes, including the difference
  // between a refused append and a refused set_payload.
  CompactWireFrame c(WireHeader::make(msg::kSub, 1, 0, 2));
  EXPECT_TRUE(c.set_payload(Bytes(64, 1)).ok());
  EXPECT_EQ(kivo_testing::error_of(c.append(Bytes{1})), CodecError::PayloadTooLarge);
  EXPECT_EQ(kivo_testing::error_of(c.set_payload(Bytes(65, 1))), CodecError::PayloadTooLarge);
  EXPECT_EQ(c.payload_size(), 0u);
}

TEST(WireFrame, EncodeSetsPayloadLengthAndChecksSize) {
  WireFrame f(WireHeader::make(msg::kHeartbeat, 2, 3, 0));
  ASSERT_TRUE(f.set_payload(Bytes{1, 2, 3, 4}).ok());
  f.header.payload_len = 99;  // repaired by encode
  // 18 + 4 + 2 is 24, so the buffer fits exactly.
  std::array<std::uint8_t, 24> exact{};
  ASSERT_EQ(f.encode(exact).value(), 24u);
  // encode corrects the frame object itself as well as the written bytes, using the real payload
  // size.
  EXPECT_EQ(f.header.payload_len, 4);
  EXPECT_EQ(exact[16], 4);
  EXPECT_TRUE(WireFrame::decode(exact).ok());
  std::array<std::uint8_t, 23> short_out{};
  EXPECT_EQ(kivo_testing::error_of(f.encode(short_out)), CodecError::BufferTooSmall);
}

TEST(ResponsePrefix, Parsers) {
  const Bytes two = hex("13 00");
  // Two bytes hold the status but not the third prefix byte. One parser reports an error for this
  // and the other returns an empty optional.
  EXPECT_EQ(kivo_testing::error_of(parse_response_status(two)), CodecError::DeserializeError);
  EXPECT_EQ(kivo_core::to_string(CodecError::DeserializeError), "Deserialization error");
  EXPECT_EQ(parse_status_prefix(two), std::nullopt);

  const Bytes three = hex("13 00 01");
  EXPECT_EQ(parse_response_status(three).value(), (ResponseStatus{19, 1}));
  EXPECT_EQ(parse_status_prefix(three), (ResponseStatus{19, 1}));
  // The GET prefix is five bytes, so three or four are not enough even when the status could be
  // read.
  EXPECT_EQ(parse_get_response_status(three), std::nullopt);
  EXPECT_EQ(parse_get_response_status(hex("00 00 01 00")), std::nullopt);

  const Bytes get = hex("00 00 01 34 12");
  // The last two bytes are a little-endian u16, so 34 12 reads as 0x1234.
  EXPECT_EQ(parse_get_response_status(get), (GetResponseStatus{0, 1, 0x1234}));
  EXPECT_TRUE(std::span(get).subspan(kGetPrefixLen).empty());
  // An unusual status or third byte is not refused; the parser only splits the fields.
  EXPECT_EQ(parse_response_status(hex("FF FF 10")).value().status, 0xFFFF);

  EXPECT_TRUE(status_is_success(0));
  EXPECT_FALSE(status_is_success(1));
  EXPECT_EQ(kivo_core::status_from_u16(22), kivo_core::StatusCode::InternalError);
  EXPECT_EQ(kivo_core::status_from_u16(21), kivo_core::StatusCode::NodeOffline);
}

TEST(FixedLayouts, SetPrefixAndClientStreamHeader) {
  std::array<std::uint8_t, 6> out{};
  EXPECT_EQ(encode_set_header(SetHeader{1, 0x0201, 0x0403}, out), kSetPrefixLen);
  // The header fills five bytes with u16 fields low byte first, and the sixth byte keeps its zero.
  EXPECT_EQ(Bytes(out.begin(), out.end()), hex("01 01 02 03 04 00"));

  std::array<std::uint8_t, StreamDataHeader::kLeSize> le{};
  // This layout has a fixed ten bytes, two for the stream id and eight for the timestamp, unlike
  // the varint form that decode_body reads. The two are not interchangeable.
  EXPECT_EQ((StreamDataHeader{2, 1}.encode_le(le)), 10u);
  EXPECT_EQ(Bytes(le.begin(), le.end()), hex("02 00 01 00 00 00 00 00 00 00"));
  EXPECT_EQ((StreamDataHeader{0xABCD, 0x0102030405060708}.encode_le(le)), 10u);
  EXPECT_EQ(Bytes(le.begin(), le.end()), hex("CD AB 08 07 06 05 04 03 02 01"));
}

}  // namespace
