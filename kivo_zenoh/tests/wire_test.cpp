// The link and scouting codecs: every message survives a round trip, and
// outside input that breaks a rule or a limit is refused.
#include <gtest/gtest.h>

#include "kivo_testing/hex.hpp"
#include "wire.hpp"

namespace kivo::zenoh::detail::wire {
namespace {

// Builds a message's complete frame, length prefix included. The tests also use it to compare
// messages: two messages count as equal here when they encode to the same bytes.
std::vector<std::uint8_t> frame_of(const Message& m) {
  std::vector<std::uint8_t> out;
  append_frame(m, out);
  return out;
}

// Skips the four-byte length prefix, because decode takes the body alone. The result is a view
// into `frame`, so the vector must outlive it, and a frame shorter than four bytes would break the
// precondition of subspan.
std::span<const std::uint8_t> body_of(const std::vector<std::uint8_t>& frame) {
  return std::span<const std::uint8_t>(frame).subspan(4);
}

// Fills an id with consecutive values, so that shifted, reordered or swapped ids show up in the
// bytes: id_of(3) is 03, 04 and so on up to 12 hex.
Id16 id_of(std::uint8_t seed) {
  Id16 id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

TEST(Wire, EveryMessageSurvivesARoundTrip) {
  // Besides the message types, the list covers optional and empty content: a Query with and
  // without a payload, empty parameters and a Reply whose payload has no bytes.
  const std::vector<Message> messages = {
      Init{id_of(1), id_of(2), WhatAmI::Router, 3000, {"tcp/127.0.0.1:7447", "tcp/[::1]:7447"}},
      KeepAlive{},
      Close{"session closed"},
      Declare{DeclKind::Queryable, 42, "kivo/SN/**"},
      Undeclare{DeclKind::Token, 7},
      DeclareDone{},
      Put{"kivo/SN/joint/states", Bytes::from_string("payload")},
      Query{9, "kivo/SN/@capability", "kind=summary", Bytes::from_string("probe"), 1500},
      Query{10, "kivo/SN/x", "", std::nullopt, 1},
      Reply{9, "kivo/SN/@capability", Bytes{}},
      ReplyErr{9, Bytes::from_string("Timeout")},
      ReplyFinal{9},
      LivelinessQuery{11, "kivo/*/@alive"},
      LivelinessReply{11, "kivo/SN/@alive"},
  };
  std::vector<std::uint8_t> stream;
  for (const auto& m : messages) {
    ASSERT_TRUE(fits(m));
    auto frame = frame_of(m);
    auto decoded = decode(body_of(frame));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    // Encoding the decoded message again must give the first frame, so a field that decode drops
    // or alters shows up as a byte difference.
    EXPECT_EQ(frame_of(decoded.value()), frame);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // The same frames cut into pieces of three bytes come out whole and in order.
  FrameReader reader;
  std::size_t n = 0;
  // A piece of three bytes is shorter than the four-byte length prefix, so each prefix arrives
  // over at least two feeds and the reader has to keep partial input between calls. The std::min
  // shortens the last piece when the stream's size is not a multiple of three.
  for (std::size_t at = 0; at < stream.size(); at += 3) {
    reader.feed(std::span<const std::uint8_t>(stream).subspan(at, std::min<std::size_t>(3, stream.size() - at)));
    std::span<const std::uint8_t> body;
    while (reader.next(body) == FrameReader::Status::Frame) {
      // Stops the test before messages[n] is read past its end, should the reader deliver more
      // frames than were sent.
      ASSERT_LT(n, messages.size());
      EXPECT_EQ(frame_of(decode(body).value()), frame_of(messages[n++]));
    }
  }
  // The loop alone would also pass if frames went missing; the count and the empty buffer show
  // that the whole stream was consumed.
  EXPECT_EQ(n, messages.size());
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(Wire, LimitsHoldOnTheSendingSide) {
  // Tested in a pair around the limit: a key of exactly kMaxKey bytes fits, and one byte more does
  // not.
  EXPECT_TRUE(fits(Declare{DeclKind::Subscriber, 1, std::string(kMaxKey, 'k')}));
  EXPECT_FALSE(fits(Declare{DeclKind::Subscriber, 1, std::string(kMaxKey + 1, 'k')}));
  // The limit covers the whole body, not just the payload. For the key "k" a Put adds 8 bytes: tag
  // 1, key length 2, key 1, payload length 4. A payload of kMaxFrame bytes is therefore too big,
  // while kMaxFrame - 16 leaves a body 8 bytes under the limit.
  EXPECT_FALSE(fits(Put{"k", Bytes(std::vector<std::uint8_t>(kMaxFrame, 0))}));
  EXPECT_TRUE(fits(Put{"k", Bytes(std::vector<std::uint8_t>(kMaxFrame - 16, 0))}));
  EXPECT_FALSE(fits(Query{1, "k", std::string(kMaxParameters + 1, 'p'), std::nullopt, 1}));
  // The zero lease is what gets refused here; the next check uses the same zero ids with a lease
  // of 1000 and breaks only the locator count.
  EXPECT_FALSE(fits(Init{{}, {}, WhatAmI::Peer, 0, {}}));
  EXPECT_FALSE(fits(Init{{}, {}, WhatAmI::Peer, 1000, std::vector<std::string>(kMaxLocators + 1, "tcp/a:1")}));
}

// Bytes of a body: helpers to write malformed ones.
struct Body {
  std::vector<std::uint8_t> b;
  // Returns the object itself so that calls chain. A chain started on a temporary Body is copied
  // into its Case before that temporary ends.
  Body& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Appends the low `n` bytes of `v`, lowest first: le(1025, 2) gives 01 04. `n` may be at most 8,
  // since shifting a 64-bit value further is undefined.
  Body& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Body& bytes(std::size_t n, std::uint8_t v = 'a') {
    b.insert(b.end(), n, v);
    return *this;
  }
};

TEST(Wire, MalformedMessagesAreRefused) {
  // Tags written as plain numbers rather than taken from the codec, so renumbering a message kind
  // there makes these cases fail.
  const std::uint8_t kInit = 1, kDeclare = 4, kPut = 7, kQuery = 8;
  struct Case {
    const char* name;
    Body body;
    const char* error;
  };
  // Each body is well formed up to the field under test, so the expected text names that rule. The
  // case with 17 locators ends right after the count, which must be refused before a locator is
  // read. The key that is too long brings all its 1025 bytes, so the length limit is what refuses
  // it and not truncation.
  const std::vector<Case> cases = {
      {"empty", Body{}, "malformed message: truncated integer"},
      {"unknown type", Body{}.u8(99), "malformed message: unknown message type 99"},
      {"trailing bytes", Body{}.u8(2).u8(0), "malformed message: trailing bytes after the message"},
      {"other version", Body{}.u8(kInit).u8(9), "malformed message: unsupported protocol version 9"},
      {"unknown node kind", Body{}.u8(kInit).u8(1).bytes(32, 0).u8(3), "malformed message: unknown node kind 3"},
      {"zero lease", Body{}.u8(kInit).u8(1).bytes(32, 0).u8(2).le(0, 4).u8(0), "malformed message: lease out of range"},
      {"too many locators", Body{}.u8(kInit).u8(1).bytes(32, 0).u8(2).le(1000, 4).u8(17),
       "malformed message: more than 16 locators"},
      {"unknown declaration kind", Body{}.u8(kDeclare).u8(4).le(1, 8).le(1, 2).bytes(1),
       "malformed message: unknown declaration kind 4"},
      {"key too long", Body{}.u8(kDeclare).u8(1).le(1, 8).le(1025, 2).bytes(1025),
       "malformed message: key expression longer than 1024 bytes"},
      {"key cut short", Body{}.u8(kPut).le(5, 2).bytes(3), "malformed message: truncated key expression"},
      {"payload longer than the body", Body{}.u8(kPut).le(1, 2).bytes(1).le(0xFFFFFFFF, 4).bytes(10),
       "malformed message: truncated payload"},
      {"payload flag", Body{}.u8(kQuery).le(1, 8).le(1, 2).bytes(1).le(0, 2).le(5, 4).u8(2),
       "malformed message: invalid payload flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.body.b);
    // An assertion rather than an expectation, because the next line reads the error, which exists
    // only when decoding failed.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(Wire, FrameLengthsOutsideTheLimitFailTheStream) {
  // The values just outside both ends of the allowed range, and the largest a u32 can hold. Zero
  // is invalid because a body has at least its tag byte.
  for (std::uint32_t bad : {0u, static_cast<std::uint32_t>(kMaxFrame + 1), 0xFFFFFFFFu}) {
    FrameReader reader;
    std::vector<std::uint8_t> prefix{static_cast<std::uint8_t>(bad), static_cast<std::uint8_t>(bad >> 8),
                                     static_cast<std::uint8_t>(bad >> 16), static_cast<std::uint8_t>(bad >> 24)};
    reader.feed(prefix);
    std::span<const std::uint8_t> body;
    EXPECT_EQ(reader.next(body), FrameReader::Status::Invalid) << bad;
    // A well-formed frame after the bad length must not revive the reader: once a length is wrong,
    // the start of the next frame is unknown.
    reader.feed(frame_of(KeepAlive{}));
    EXPECT_EQ(reader.next(body), FrameReader::Status::Invalid);  // and stays failed
    EXPECT_EQ(reader.buffered(), 0u);                            // holding nothing
  }
  FrameReader reader;  // the largest frame allowed is only waited for
  // The limit is inclusive: a prefix of exactly kMaxFrame is valid, and with no body bytes yet the
  // answer is NeedMore, not Invalid.
  const auto max = static_cast<std::uint32_t>(kMaxFrame);
  reader.feed(std::vector<std::uint8_t>{static_cast<std::uint8_t>(max), static_cast<std::uint8_t>(max >> 8),
                                        static_cast<std::uint8_t>(max >> 16), static_cast<std::uint8_t>(max >> 24)});
  std::span<const std::uint8_t> body;
  EXPECT_EQ(reader.next(body), FrameReader::Status::NeedMore);
}

TEST(Wire, ScoutingDatagrams) {
  const std::vector<Datagram> good = {
      Scout{id_of(3), id_of(4)},
      Hello{id_of(5), id_of(6), WhatAmI::Client, 0, {}},
      Hello{id_of(7), id_of(8), WhatAmI::Peer, 3, {"tcp/0.0.0.0:40000"}},
  };
  for (const auto& d : good) {
    auto bytes = encode_datagram(d);
    auto back = decode_datagram(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(encode_datagram(back.value()), bytes);
  }
  // The Hello with a locator is the base for the damaged datagrams, since it has a variable-length
  // text at its end to cut.
  auto hello = encode_datagram(good[2]);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // Changes one byte in a copy, leaving `hello` intact for the other cases. Offsets: magic 0 to 2,
  // version 3, type 4, the two ids 5 to 36, node kind 37, autoconnect bits 38.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = hello;
    b[at] = v;
    return b;
  };
  auto longer = hello;
  longer.push_back(0);
  // Cutting three bytes leaves 14 of the locator's 17 characters, so its length field promises
  // more than is there. The oversized datagram is all zeros and has no valid magic either, so its
  // expected error requires the size to be checked first.
  const std::vector<Case> cases = {
      {"other magic", with(0, 'X'), "malformed datagram: not a scouting datagram"},
      {"other version", with(3, 2), "malformed datagram: unsupported version"},
      {"unknown type", with(4, 9), "malformed datagram: unknown datagram type"},
      {"unknown autoconnect bits", with(4 + 1 + 32 + 1, 0x10), "malformed datagram: unknown autoconnect bits"},
      {"trailing bytes", longer, "malformed datagram: trailing bytes"},
      {"cut short", std::vector<std::uint8_t>(hello.begin(), hello.end() - 3), "malformed datagram: truncated locator"},
      {"too long", std::vector<std::uint8_t>(kMaxDatagram + 1, 0), "malformed datagram: too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_datagram(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// One frame of every message kind, and both scouting datagrams, byte for byte:
// a u32 length, the kind's tag, then its fields (integers little-endian, texts
// with a u16 length, payloads with a u32 length).
TEST(Wire, EveryKindHasItsBytes) {
  using kivo_testing::hex;
  struct Case {
    const char* name;
    Message message;
    std::vector<std::uint8_t> frame;
  };
  // The length counts the body without its own four bytes. The Query without payload has 0x13 =
  // 19: tag 1, id 8, key 2 + 1, parameters 2, number 4, flag 1. A flag of 00 ends the message with
  // no payload length after it.
  const Case cases[] = {
      {"Init", Init{id_of(1), id_of(0x20), WhatAmI::Router, 3000, {"tcp/a:1"}},
       hex("31000000 01 01 0102030405060708090a0b0c0d0e0f10 202122232425262728292a2b2c2d2e2f 01 b80b0000 01 "
           "0700 7463702f613a31")},
      {"KeepAlive", KeepAlive{}, hex("01000000 02")},
      {"Close", Close{"bye"}, hex("06000000 03 0300 627965")},
      {"Declare", Declare{DeclKind::Queryable, 42, "k/*"}, hex("0f000000 04 02 2a00000000000000 0300 6b2f2a")},
      {"Undeclare", Undeclare{DeclKind::Token, 7}, hex("0a000000 05 03 0700000000000000")},
      {"DeclareDone", DeclareDone{}, hex("01000000 06")},
      {"Put", Put{"k", Bytes::from_string("ab")}, hex("0a000000 07 0100 6b 02000000 6162")},
      {"Query with payload", Query{9, "k", "p=1", Bytes::from_string("x"), 1500},
       hex("1b000000 08 0900000000000000 0100 6b 0300 703d31 dc050000 01 01000000 78")},
      {"Query without payload", Query{10, "k", "", std::nullopt, 1},
       hex("13000000 08 0a00000000000000 0100 6b 0000 01000000 00")},
      {"Reply", Reply{9, "k", Bytes::from_string("v")}, hex("11000000 09 0900000000000000 0100 6b 01000000 76")},
      {"ReplyErr", ReplyErr{9, Bytes::from_string("e")}, hex("0e000000 0a 0900000000000000 01000000 65")},
      {"ReplyFinal", ReplyFinal{9}, hex("09000000 0b 0900000000000000")},
      {"LivelinessQuery", LivelinessQuery{11, "k/*"}, hex("0e000000 0c 0b00000000000000 0300 6b2f2a")},
      {"LivelinessReply", LivelinessReply{11, "k/a"}, hex("0e000000 0d 0b00000000000000 0300 6b2f61")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fixed bytes catch what a round trip cannot: an encoder and a decoder changed in the same way
    // still agree with each other, but no longer with these frames.
    EXPECT_EQ(frame_of(c.message), c.frame);
    auto decoded = decode(body_of(c.frame));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded.value().index(), c.message.index());
    EXPECT_EQ(frame_of(decoded.value()), c.frame);
  }

  // Datagrams carry no length prefix; they start directly with the magic, the version and the
  // type.
  const auto scout = hex("4b5a53 01 01 030405060708090a0b0c0d0e0f101112 0405060708090a0b0c0d0e0f10111213");
  const auto hello =
      hex("4b5a53 01 02 05060708090a0b0c0d0e0f1011121314 060708090a0b0c0d0e0f101112131415 02 03 01 "
          "0700 7463702f623a32");
  EXPECT_EQ(encode_datagram(Scout{id_of(3), id_of(4)}), scout);
  EXPECT_EQ(encode_datagram(Hello{id_of(5), id_of(6), WhatAmI::Peer, 3, {"tcp/b:2"}}), hello);
  for (const auto& bytes : {scout, hello}) {
    auto back = decode_datagram(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(encode_datagram(back.value()), bytes);
  }
}

}  // namespace
}  // namespace kivo::zenoh::detail::wire
