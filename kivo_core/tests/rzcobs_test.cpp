/*
 * Checks the rzCOBS encoder and decoder against fixed pairs, on a long mixed input and on
 * malformed input. One table feeds both directions: encoding must match it exactly, while decoding
 * may add zeros at the end, since the encoded form does not keep the exact number of trailing
 * zeros.
 */
#include "kivo_core/codec/rzcobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "kivo_testing/hex.hpp"

namespace kivo_core::codec {
namespace {

using kivo_testing::hex;

// Both ends are included, so counting(0x01, 0x85) gives 0x85 - 0x01 + 1 = 133 bytes; from must not
// exceed to.
std::vector<std::uint8_t> counting(std::uint8_t from, std::uint8_t to) {
  std::vector<std::uint8_t> v(to - from + 1);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Takes a by value, so the caller's run can be used again.
std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Vector {
  std::vector<std::uint8_t> decoded;
  std::vector<std::uint8_t> encoded;
};

// The published reference vectors of the rzCOBS framing.
std::vector<Vector> vectors() {
  const auto run = counting(0x01, 0x85);  // 133 non-zero bytes
  const auto run134 = counting(0x01, 0x86);
  // The control byte follows its data. In 7e only bit 0 is clear, so the first byte is a literal
  // and the other six are zero. From 80 up it counts a run of n - 0x80 + 7 literals, so fe stands
  // for 133 and ff for 134.
  return {
      {hex(""), hex("")},
      {hex("00"), hex("7f")},
      {hex("0000"), hex("7f")},
      {hex("00000000000000"), hex("7f")},
      {hex("0000000000000000"), hex("7f7f")},
      {hex("01"), hex("017e")},
      {hex("0100"), hex("017e")},
      {hex("0001"), hex("017d")},
      {hex("0102"), hex("01027c")},
      {hex("11223344556600"), hex("11223344556640")},
      {hex("11223344556677"), hex("1122334455667780")},
      {hex("1122334455667700"), hex("1122334455667780")},
      {hex("1122334455667788"), hex("112233445566778881")},
      {hex("00000000000000000000000000ff"), hex("7fff3f")},
      {hex("00000000004400000000000000ff"), hex("445fff3f")},
      {run, cat(run, hex("fe"))},
      {cat(run, hex("00")), cat(run, hex("fe"))},
      {run134, cat(run134, hex("ff"))},
      {cat(run134, hex("00")), cat(run134, hex("ff7f"))},
  };
}

TEST(Rzcobs, EncodesThePublishedVectors) {
  for (const auto& v : vectors()) EXPECT_EQ(rzcobs_encode(v.decoded), v.encoded) << v.decoded.size() << " bytes";
}

TEST(Rzcobs, DecodesThePublishedVectorsUpToTrailingPadding) {
  for (const auto& v : vectors()) {
    const auto got = rzcobs_decode(v.encoded);
    ASSERT_TRUE(got) << v.decoded.size() << " bytes";
    // 00, 0000 and seven zeros all encode to 7f, so the result may be longer than the input; a
    // shorter one would make std::equal read past its end.
    ASSERT_GE(got->size(), v.decoded.size());
    EXPECT_TRUE(std::equal(v.decoded.begin(), v.decoded.end(), got->begin()));
    EXPECT_TRUE(std::all_of(got->begin() + static_cast<std::ptrdiff_t>(v.decoded.size()), got->end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(Rzcobs, EncodedDataHasNoZeroByte) {
  std::vector<std::uint8_t> data;
  // Every fifth byte is zero, which keeps literals and zeros mixed within the groups.
  for (int i = 0; i < 600; ++i) data.push_back(static_cast<std::uint8_t>(i % 5 == 0 ? 0 : i * 7));
  const auto enc = rzcobs_encode(data);
  EXPECT_EQ(std::count(enc.begin(), enc.end(), 0), 0);
  const auto dec = rzcobs_decode(enc);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), dec->begin()));
}

TEST(Rzcobs, RejectsMalformedData) {
  const std::vector<std::vector<std::uint8_t>> bad = {
      hex("00"),    // a zero byte never occurs
      hex("0100"),  // nor inside
      hex("7e"),    // one literal byte announced, none there
      hex("0180"),  // a run of 7 announced, one byte there
      hex("ff"),    // 134 bytes announced
  };
  for (const auto& b : bad) EXPECT_FALSE(rzcobs_decode(b)) << b.size() << " bytes";
}

}  // namespace
}  // namespace kivo_core::codec
