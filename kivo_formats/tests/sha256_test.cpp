/*
 * Checks SHA-256 by two routes, one call over the whole input and a streaming object fed in
 * pieces, against the same fixed digests, so an error in carrying bytes over between updates shows
 * up in the streaming result alone.
 */
#include "kivo_formats/digest/sha256.hpp"

#include <gtest/gtest.h>

#include "formats_test_support.hpp"

#include <string_view>
#include <vector>

namespace {

using kivo_formats_test::bytes_of;

using kivo_formats::digest::Sha256;
using kivo_formats::digest::sha256_hex;

// A megabyte of i % 251, whose digest Python's hashlib gives as below.
std::vector<std::uint8_t> megabyte_pattern() {
  std::vector<std::uint8_t> v(1000000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}
constexpr std::string_view kPatternDigest = "2c030d49ec131bfbbb446ad21e7a2f12cdb4f2f4f3fda3ac709dd2e68a4646c7";

TEST(Sha256, OneShotMatchesKnownDigests) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(megabyte_pattern()), kPatternDigest);
}

TEST(Sha256, StreamingInUnevenPiecesEqualsOneShot) {
  const auto data = megabyte_pattern();
  Sha256 h;
  std::size_t at = 0;
  // Pieces run 1, 4, 13, 40 and on to 265720; the thirteenth step, 797161, is cut to the 601426
  // bytes left. Only the last update ends on a 64-byte block boundary, so each earlier one leaves
  // a partial block to carry over.
  for (std::size_t step = 1; at < data.size(); step = step * 3 + 1) {
    const auto n = std::min(step, data.size() - at);
    h.update(std::span(data).subspan(at, n));
    at += n;
  }
  EXPECT_EQ(kivo_formats::digest::to_hex(h.finish()), kPatternDigest);
  // finish() starts over.
  h.update(bytes_of("abc"));
  EXPECT_EQ(kivo_formats::digest::to_hex(h.finish()), sha256_hex(bytes_of("abc")));
}

}  // namespace
