#include "kivo_formats/digest/crc32.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "formats_test_support.hpp"

namespace {

using kivo_formats_test::bytes_of;

// The CRC-32 check value of the catalogue of parametrised CRCs, and values
// from Python's zlib.crc32.
TEST(Crc32, KnownValues) {
  EXPECT_EQ(kivo_formats::digest::crc32({}), 0u);
  EXPECT_EQ(kivo_formats::digest::crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(kivo_formats::digest::crc32(bytes_of("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Crc32, SeedContinuesAcrossPieces) {
  const std::string_view all = "The quick brown fox jumps over the lazy dog";
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    const auto head = kivo_formats::digest::crc32(bytes_of(all.substr(0, cut)));
    EXPECT_EQ(kivo_formats::digest::crc32(bytes_of(all.substr(cut)), head), 0x414FA339u) << cut;
  }
}

TEST(Crc32, CombineJoinsTheChecksumsOfTwoPieces) {
  const std::string_view all = "The quick brown fox jumps over the lazy dog";
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    const auto head = kivo_formats::digest::crc32(bytes_of(all.substr(0, cut)));
    const auto tail = kivo_formats::digest::crc32(bytes_of(all.substr(cut)));
    EXPECT_EQ(kivo_formats::digest::crc32_combine(head, tail, all.size() - cut), 0x414FA339u) << cut;
  }
}

// The checksum against zlib's own on random bytes: every length up to 4 KiB
// (the short tails and the folded middle) from every start within a cache
// line, each continuing from a random seed; and a few long buffers.
TEST(Crc32, MatchesZlibAtEveryLengthAndOffset) {
  std::mt19937 rng(54);
  std::vector<std::uint8_t> buf(4096 + 64);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  for (std::size_t offset = 0; offset < 64; ++offset) {
    const std::uint32_t seed = offset == 0 ? 0u : static_cast<std::uint32_t>(rng());
    for (std::size_t len = 0; len <= 4096; ++len) {
      const std::uint8_t* p = buf.data() + offset;
      const auto expected = static_cast<std::uint32_t>(::crc32(seed, p, static_cast<uInt>(len)));
      ASSERT_EQ(kivo_formats::digest::crc32({p, len}, seed), expected) << "offset " << offset << " length " << len;
    }
  }
  std::vector<std::uint8_t> big((8 << 20) + 13);
  for (auto& b : big) b = static_cast<std::uint8_t>(rng());
  for (const std::size_t len : {std::size_t{65536}, std::size_t{1} << 20, big.size()}) {
    EXPECT_EQ(kivo_formats::digest::crc32({big.data(), len}),
              static_cast<std::uint32_t>(::crc32(0, big.data(), static_cast<uInt>(len))))
        << len;
  }
}

}  // namespace
