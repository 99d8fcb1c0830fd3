/*
 * Checks CRC-32 against fixed values, then cuts one sentence at every position and expects both
 * seeding and combining to give the whole sentence's checksum.
 */
#include "kivo_formats/digest/crc32.hpp"

#include <gtest/gtest.h>

#include "formats_test_support.hpp"

#include <string_view>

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
  // The bound is inclusive so that an empty head and an empty tail are both tried: 44 cuts for 43
  // bytes.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    const auto head = kivo_formats::digest::crc32(bytes_of(all.substr(0, cut)));
    EXPECT_EQ(kivo_formats::digest::crc32(bytes_of(all.substr(cut)), head), 0x414FA339u) << cut;
  }
}

TEST(Crc32, CombineJoinsTheChecksumsOfTwoPieces) {
  const std::string_view all = "The quick brown fox jumps over the lazy dog";
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    const auto head = kivo_formats::digest::crc32(bytes_of(all.substr(0, cut)));
    // Starts from the default seed, not from head, because combining needs two independent
    // checksums.
    const auto tail = kivo_formats::digest::crc32(bytes_of(all.substr(cut)));
    // The length is the tail's: at cut 40 it is 3.
    EXPECT_EQ(kivo_formats::digest::crc32_combine(head, tail, all.size() - cut), 0x414FA339u) << cut;
  }
}

}  // namespace
