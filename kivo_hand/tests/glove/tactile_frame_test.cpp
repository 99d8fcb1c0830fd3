// The tactile glove's frame codec and the resynchronising stream scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string_view>

#include "kivo_hand/device/glove/tactile_scan.hpp"
#include "kivo_hand/frame/tactile_frame.hpp"
#include "kivo_hand_testing/fake_glove.hpp"
#include "kivo_testing/hex.hpp"

namespace kivo_hand {
namespace {

using kivo_testing::hex;
using testing::encode_tactile_data;
using testing::encode_tactile_response;

// Lets the CRC test feed an ASCII literal to the codec, which takes unsigned bytes. The span only
// points into the caller's text, so the text must outlive it; a string literal does.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TactileDataFrame sample_data_frame() {
  TactileDataFrame f;
  for (std::size_t i = 0; i < kTactilePressureCount; ++i) {
    // Index 33 gives 1 + 0.5 * 1 = 1.5. These are small whole and half numbers, which a float
    // holds exactly, so the round trip can compare with plain equality.
    f.pressures[i] = static_cast<float>(i % 32) + 0.5F * static_cast<float>(i / 32);
  }
  f.handedness = 1;
  f.sequence = 7;
  f.timestamp_ms = 123456;
  return f;
}

// 0x29B1 is the well-known check value over these nine digits for the CRC-16 with polynomial
// 0x1021 and initial value 0xFFFF. A zero initial value would give 0x31C3, so this pins the
// variant, not just the polynomial.
TEST(TactileFrame, CrcCheckValue) { EXPECT_EQ(tactile_crc16(bytes_of("123456789")), 0x29B1); }

TEST(TactileFrame, RequestsEncodeToTheirBytes) {
  struct Case {
    std::uint16_t command;
    std::uint16_t sequence;
    const char* expected;
  };
  // A request without payload is ten bytes: AA 56, then length, command, sequence and CRC of two
  // bytes each. The length counts the whole frame, hence 0A 00, and fields go low byte first, so
  // 0x0301 appears as 01 03. Sequence 0xFFFF covers the top of the 16-bit range.
  for (const Case& c :
       {Case{0x0103, 0, "AA 56 0A 00 03 01 00 00 FE 24"}, Case{0x0101, 1, "AA 56 0A 00 01 01 01 00 A7 FA"},
        Case{0x0301, 0xFFFF, "AA 56 0A 00 01 03 FF FF F9 BA"}}) {
    auto frame = encode_tactile_request(c.command, c.sequence, {});
    ASSERT_TRUE(frame) << c.expected;
    EXPECT_EQ(*frame, hex(c.expected));
  }
}

TEST(TactileFrame, PayloadOver500BytesIsRefused) {
  const std::vector<std::uint8_t> max(500, 0x5A);
  auto ok = encode_tactile_request(0x0101, 3, max);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 510U);
  // 510 is 0x01FE, so the field needs its high byte as well. The shorter requests above would pass
  // even if that byte were dropped.
  EXPECT_EQ((*ok)[2] | ((*ok)[3] << 8), 510);
  const std::vector<std::uint8_t> over(501, 0x5A);
  auto refused = encode_tactile_request(0x0101, 3, over);
  ASSERT_FALSE(refused);
  // The number in this error is the payload size, 501, not the 511 bytes the whole frame would
  // have taken.
  EXPECT_EQ(refused.error().to_string(), "bad frame length field: 501");
}

TEST(TactileFrame, ResponseDecodes) {
  // A response starts with AA 57 and has a status byte after the sequence, so it carries 11 bytes
  // around its payload. One payload byte makes 12, the 0C 00 in the length field.
  const auto bytes = hex("AA 57 0C 00 03 01 00 00 00 01 19 54");
  auto r = decode_tactile_response(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, 0x0103);
  EXPECT_EQ(r->sequence, 0);
  EXPECT_EQ(r->status(), TactileWireStatus::Ok);
  EXPECT_EQ(r->payload, std::vector<std::uint8_t>{1});
  EXPECT_TRUE(r->crc_ok);
  EXPECT_EQ(encode_tactile_response(0x0103, 0, 0, std::vector<std::uint8_t>{1}), bytes);

  auto damaged = bytes;
  // Byte 9 is the payload byte. A wrong CRC does not fail the decode of a response: the fields
  // still come back and crc_ok turns false, so a caller has to look at that flag before using the
  // payload. Data frames differ, there a mismatch is an error.
  damaged[9] = 2;
  auto bad = decode_tactile_response(damaged);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->crc_ok);
  EXPECT_EQ(bad->payload, std::vector<std::uint8_t>{2});
}

TEST(TactileFrame, DiagnosticsResponseBytes) {
  // Four 32-bit values and one 16-bit value, low byte first: 1000, 42, 3, 4 and 5. That is 18
  // bytes, and 18 + 11 = 29 gives the 1D in the expected length field.
  const std::vector<std::uint8_t> payload = hex("E8 03 00 00 2A 00 00 00 03 00 00 00 04 00 00 00 05 00");
  EXPECT_EQ(encode_tactile_response(0x0301, 2, 0, payload),
            hex("AA 57 1D 00 01 03 02 00 00 E8 03 00 00 2A 00 00 00 03 00 00 00 04 00 00 00 05 00 E7 5A"));
}

TEST(TactileFrame, ResponseDecodeErrors) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  // The allowed lengths run from 11 (no payload) to 511 (500 bytes of payload). Ten bytes in hand
  // are too few to hold a response at all. Lengths 10 and 513 are out of range, and 513 is
  // reported as a bad length although the buffer is also shorter than that, so the range is
  // checked first. Length 13 is in range but only 12 bytes are there, which counts as truncated.
  for (const Case& c : {
           Case{"AA 57 0B 00 03 01 00 00 00 00", "frame truncated (10 bytes)"},
           Case{"AA 57 0A 00 03 01 00 00 00 00 00", "bad frame length field: 10"},
           Case{"AA 57 01 02 03 01 00 00 00 00 00", "bad frame length field: 513"},
           Case{"AA 57 0D 00 03 01 00 00 00 01 19 54", "frame truncated (12 bytes)"},
       }) {
    auto r = decode_tactile_response(hex(c.bytes));
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(TactileFrame, DataFrameRoundTrip) {
  const auto f = sample_data_frame();
  const auto bytes = encode_tactile_data(f);
  ASSERT_EQ(bytes.size(), kTactileDataFrameSize);
  // The CRC fills the last two bytes, low byte first. A fixed value is needed here because an
  // error shared by encoder and decoder would cancel out in the round trip below.
  EXPECT_EQ(bytes[3086] | (bytes[3087] << 8), 0x263E);
  auto back = decode_tactile_data(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->handedness, 1);
  EXPECT_EQ(back->sequence, 7U);
  EXPECT_EQ(back->timestamp_ms, 123456U);
  for (std::size_t i = 0; i < kTactilePressureCount; ++i) ASSERT_EQ(back->pressures[i], f.pressures[i]) << i;
}

TEST(TactileFrame, DataFrameErrors) {
  const auto good = encode_tactile_data(sample_data_frame());
  // One byte short of the full 3088.
  auto truncated = decode_tactile_data(std::span(good).first(3087));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().to_string(), "frame truncated (3087 bytes)");
  auto wrong_len = good;
  // The length field of a data frame is always 10 0C, or 0x0C10 = 3088. Changing the low byte to
  // 0x11 makes it 3089, and the decoder names the length as the cause.
  wrong_len[2] = 0x11;
  ASSERT_FALSE(decode_tactile_data(wrong_len));
  EXPECT_EQ(decode_tactile_data(wrong_len).error().to_string(), "bad frame length field: 3089");
  auto bad_crc = encode_tactile_data(sample_data_frame(), true);
  ASSERT_FALSE(decode_tactile_data(bad_crc));
  EXPECT_TRUE(decode_tactile_data(bad_crc).error().is<TactileFrameError::CrcMismatch>());
}

// Collects what one or more scans hand over. The callbacks get views into the scanned buffer, so
// the bytes are copied out, which lets a test change or drop the buffer afterwards. The return
// value is the number of leading bytes the scan is finished with.
struct Scanned {
  std::vector<std::vector<std::uint8_t>> responses;
  std::vector<std::vector<std::uint8_t>> data;
  std::size_t scan(std::span<const std::uint8_t> buf) {
    return scan_tactile_stream(
        buf, [this](std::span<const std::uint8_t> f) { responses.emplace_back(f.begin(), f.end()); },
        [this](std::span<const std::uint8_t> f) { data.emplace_back(f.begin(), f.end()); });
  }
};

TEST(TactileScan, SkipsDamageBeforeAValidFrame) {
  const auto valid = hex("AA 57 0C 00 03 01 00 00 00 01 19 54");
  // Garbage, a lone AA 00, a 'W' with length 9, an echoed request.
  auto stream = hex("01 02 FF AA 00 AA 57 09 00 AA 56 0A 00 03 01 00 00 FE 24");
  stream.insert(stream.end(), valid.begin(), valid.end());
  Scanned s;
  // The scan is finished with the 19 damaged bytes as well as the 12 of the frame, so it returns
  // 31. If it left the junk unconsumed, a receive loop would keep it in its buffer and scan it
  // again.
  EXPECT_EQ(s.scan(stream), stream.size());
  ASSERT_EQ(s.responses.size(), 1U);
  EXPECT_EQ(s.responses[0], valid);
}

TEST(TactileScan, IncompleteFramesWaitForMoreBytes) {
  const auto response = hex("AA 57 0C 00 03 01 00 00 00 01 19 54");
  const auto data = encode_tactile_data(sample_data_frame());
  struct Case {
    std::vector<std::uint8_t> frame;
    std::size_t cut;
  };
  // The cuts fall after the sync byte alone, in the middle of the length field, after the two
  // start bytes, and one byte before the end of each kind of frame.
  for (const Case& c : {Case{response, 1}, Case{response, 3}, Case{response, 11}, Case{data, 2}, Case{data, 3087}}) {
    std::vector<std::uint8_t> stream = hex("00 11");
    stream.insert(stream.end(), c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(c.cut));
    Scanned s;
    // Only the two junk bytes are finished with. The start of the frame has to stay in the buffer,
    // even when it is a single AA, or the rest could never be joined to it.
    EXPECT_EQ(s.scan(stream), 2U) << c.cut;
    EXPECT_TRUE(s.responses.empty() && s.data.empty());
    // Does what a receive loop does between reads: drop the bytes the scan reported, keep the
    // remainder, append what arrives next.
    stream.erase(stream.begin(), stream.begin() + 2);
    stream.insert(stream.end(), c.frame.begin() + static_cast<std::ptrdiff_t>(c.cut), c.frame.end());
    EXPECT_EQ(s.scan(stream), c.frame.size());
    EXPECT_EQ(s.responses.size() + s.data.size(), 1U);
  }
}

TEST(TactileScan, StrayDataStartWithAWrongLengthIsSkipped) {
  // A stray AA 55 whose length field is not a data frame's holds nothing up.
  const auto stream = hex("AA 55 00 00 AA 57 0C 00 03 01 00 00 00 01 19 54");
  Scanned s;
  EXPECT_EQ(s.scan(stream), stream.size());
  ASSERT_EQ(s.responses.size(), 1U);
  EXPECT_TRUE(s.data.empty());
}

// A line of frames, each told apart by its sequence number: data frames
// whose pressures hold bytes that look like frame headers, and responses.
struct Line {
  // Runs parallel to ids: frames[i] carries sequence number i + 1. Indexes 1 and 4 are the
  // responses and the other four are data frames, and the damage table below relies on these
  // positions.
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint32_t> ids;

  static Line make() {
    Line l;
    for (std::uint16_t id = 1; id <= 6; ++id) {
      if (id == 2 || id == 5) {
        // The payload contains a response's own start bytes, so a scan that resumes inside a
        // damaged response meets a false start there.
        const std::vector<std::uint8_t> payload = {0x01, 0xAA, 0x57, static_cast<std::uint8_t>(id)};
        l.frames.push_back(encode_tactile_response(kTactileCmdHandedness, id, 0, payload));
      } else {
        TactileDataFrame f = sample_data_frame();
        f.sequence = id;
        // AA 57 0C 00 and AA 55 10 0C: a response's and a data frame's header.
        f.pressures[100] = std::bit_cast<float>(std::uint32_t{0x000C57AA});
        // bit_cast keeps the bit pattern, where a numeric conversion would produce other bytes.
        // Stored low byte first, 0x0C1055AA becomes AA 55 10 0C, which even has the right length
        // for a data frame, so start bytes and length alone cannot tell it from a real one.
        f.pressures[400] = std::bit_cast<float>(std::uint32_t{0x0C1055AA});
        l.frames.push_back(encode_tactile_data(f));
      }
      l.ids.push_back(id);
    }
    return l;
  }
  std::vector<std::uint8_t> joined() const {
    std::vector<std::uint8_t> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
  }
};

// The frames a receive loop gets from `stream` read `chunk` bytes at a time:
// intact data frames and responses whose CRC matched, by sequence number.
std::vector<std::uint32_t> received(const std::vector<std::uint8_t>& stream, std::size_t chunk) {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> acc;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    const auto end = stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + chunk));
    acc.insert(acc.end(), stream.begin() + static_cast<std::ptrdiff_t>(at), end);
    const std::size_t done = scan_tactile_stream(
        acc,
        [&](std::span<const std::uint8_t> f) {
          // The scan may hand over frames whose CRC does not match, so the flag is checked here.
          // The data frame callback needs no such check, since its decode fails on a mismatch.
          if (auto r = decode_tactile_response(f); r && r->crc_ok) ids.push_back(r->sequence);
        },
        [&](std::span<const std::uint8_t> f) {
          if (auto d = decode_tactile_data(f)) ids.push_back(d->sequence);
        });
    acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(done));
  }
  return ids;
}

TEST(TactileScan, DamagedLineDeliversEveryIntactFrame) {
  enum Damage { Lose, Flip };
  struct Case {
    const char* what;
    std::size_t frame;   // which frame of the line is damaged
    std::size_t offset;  // where in it
    Damage damage;
    std::size_t count;  // bytes lost
  };
  const Case cases[] = {
      {"data frame lost its sync byte", 0, 0, Lose, 1},
      {"data frame lost its kind", 2, 1, Lose, 1},
      {"data frame lost its length", 3, 2, Lose, 2},
      {"data frame lost 100 header bytes", 0, 4, Lose, 100},
      {"data frame lost 100 bytes mid-payload", 2, 1500, Lose, 100},
      {"data frame lost 100 bytes around a false header", 3, 380, Lose, 100},
      {"data frame lost its tail", 0, 3000, Lose, 88},
      {"data frame lost its CRC", 5, 3086, Lose, 2},
      {"response lost its sync byte", 1, 0, Lose, 1},
      {"response lost its payload", 4, 9, Lose, 4},
      {"flipped sync byte", 0, 0, Flip, 0},
      {"flipped length field", 2, 3, Flip, 0},
      {"bad CRC from the header (handedness byte)", 3, 4, Flip, 0},
      {"bad CRC from the payload", 2, 1000, Flip, 0},
      {"bad CRC from the stored CRC", 5, 3087, Flip, 0},
      {"bad CRC of a response's header", 1, 5, Flip, 0},
      {"bad CRC of a response's payload", 4, 10, Flip, 0},
  };
  for (const Case& c : cases) {
    // Built anew for each case because the damage is done in place.
    Line line = Line::make();
    auto& f = line.frames[c.frame];
    if (c.damage == Lose) {
      f.erase(f.begin() + static_cast<std::ptrdiff_t>(c.offset),
              f.begin() + static_cast<std::ptrdiff_t>(c.offset + c.count));
    } else {
      // XOR with a nonzero mask is certain to change the byte: a sync byte AA becomes F0, and the
      // length's high byte 0C becomes 56, so the field claims 0x5610 bytes.
      f[c.offset] ^= 0x5A;
    }
    std::vector<std::uint32_t> want = line.ids;
    // Exactly the damaged frame may be missing. With index 2 damaged the result has to be 1, 2, 4,
    // 5, 6 in that order, so a lost neighbour, a repeated frame or one built from a false header
    // all fail the case.
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(c.frame));
    const auto stream = line.joined();
    // The undamaged line is 4 * 3088 + 2 * 15 = 12382 bytes. It is read at once, in reads of 4096
    // that end inside frames, and in reads far smaller than a data frame. The result must not
    // depend on where the reads split.
    for (const std::size_t chunk : {stream.size(), std::size_t{4096}, std::size_t{61}}) {
      EXPECT_EQ(received(stream, chunk), want) << c.what << ", reads of " << chunk;
    }
  }
}

TEST(TactileScan, ResponseBehindACutDataFrameIsSeenAtOnce) {
  // Nothing follows: the response must not wait for the cut frame's 3088
  // bytes to arrive.
  const auto data = encode_tactile_data(sample_data_frame());
  const auto response = hex("AA 57 0C 00 03 01 00 00 00 01 19 54");
  // With 4 or 1000 bytes kept, the stream stays shorter than the 3088 bytes the cut header claims.
  // With 3080 kept, the first 8 bytes of the response fill that length up, so the scan has a
  // full-sized candidate with a wrong CRC and must still find the response that begins inside it.
  for (const std::size_t kept : {std::size_t{4}, std::size_t{1000}, std::size_t{3080}}) {
    std::vector<std::uint8_t> stream(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept));
    stream.insert(stream.end(), response.begin(), response.end());
    Scanned s;
    EXPECT_EQ(s.scan(stream), stream.size()) << kept;
    ASSERT_EQ(s.responses.size(), 1U) << kept;
    EXPECT_EQ(s.responses[0], response);
    // A cut frame long enough to fill a data frame's length is handed over
    // as damaged, to be counted.
    for (const auto& d : s.data) EXPECT_FALSE(decode_tactile_data(d)) << kept;
  }
}

}  // namespace
}  // namespace kivo_hand
