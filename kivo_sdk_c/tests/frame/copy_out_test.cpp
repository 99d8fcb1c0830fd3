/*
 * Checks the ways text and bytes are handed to the host, which differ in what happens when the
 * space is too small. Property accessors cut at any byte, copy_c_string_out writes nothing and
 * reports the size needed, text fields are cut between characters, and copy_str_whole_or_empty
 * keeps all or nothing. host_bytes allocates instead, and its memory goes back through
 * kivo_buffer_free.
 */
#include "frame/copy_out.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kivo_sdk_c.h"

namespace kivo_sdk_c {
namespace {

TEST(DevPropertyAccessor, ZeroLengthAsksForTheFullLengthAndWritesNothing) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(dev_property_accessor("hello", buf, 0), 5);
  EXPECT_EQ(std::string(buf, 4), "xxxx");
  // A null buffer is fine as long as the length is 0, so a host can ask for the size first.
  EXPECT_EQ(dev_property_accessor("hello", nullptr, 0), 5);
}

TEST(DevPropertyAccessor, CutsByBytes) {
  struct Case {
    std::size_t len;
    int32_t ret;
    std::string written;  // including the NUL
  };
  // The length includes the NUL and the returned count does not: with 5 bytes, "hell" and the NUL
  // are written and 4 is returned.
  const Case cases[] = {
      {1, 0, std::string("\0", 1)},
      {5, 4, std::string("hell\0", 5)},
      {6, 5, std::string("hello\0", 6)},
      {9, 5, std::string("hello\0", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    // Made longer than the stated length so that the byte just past it can be checked for an
    // overrun.
    std::vector<char> buf(c.len + 2, 'x');
    EXPECT_EQ(dev_property_accessor("hello", buf.data(), c.len), c.ret);
    EXPECT_EQ(std::string(buf.data(), c.written.size()), c.written);
    EXPECT_EQ(buf[c.len], 'x');  // nothing past the buffer
  }
}

TEST(DevPropertyAccessor, MayCutInsideACharacter) {
  char buf[3];
  // Two bytes leave room for one byte of text and the NUL, so only the first half of the first
  // character is copied.
  EXPECT_EQ(dev_property_accessor("\xC3\xA9\xC3\xA9", buf, 2), 1);
  EXPECT_EQ(buf[0], '\xC3');
  EXPECT_EQ(buf[1], '\0');
}

TEST(DevPropertyAccessor, NullBufferWithLength) {
  EXPECT_EQ(dev_property_accessor("hello", nullptr, 3), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "dev_property_accessor: NULL buffer with non-zero len");
}

TEST(CopyCStringOut, FitsOrReportsTheSizeNeeded) {
  char buf[8];
  std::size_t needed = 0;
  std::memset(buf, 'x', sizeof buf);
  // Exactly enough: five letters and the NUL.
  EXPECT_EQ(copy_c_string_out("kivo_x", "hello", buf, 6, &needed), KIVO_OK);
  EXPECT_EQ(needed, 6u);
  EXPECT_STREQ(buf, "hello");

  std::memset(buf, 'x', sizeof buf);
  needed = 0;
  EXPECT_EQ(copy_c_string_out("kivo_x", "hello", buf, 5, &needed), KIVO_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 6u);
  // One byte short leaves the buffer as it was, with no cut text and no NUL.
  EXPECT_EQ(std::string(buf, sizeof buf), "xxxxxxxx");
  EXPECT_STREQ(kivo_last_error(), "kivo_x: buffer too small (need 6 bytes including NUL)");

  needed = 0;
  EXPECT_EQ(copy_c_string_out("kivo_y", "", nullptr, 0, &needed), KIVO_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 1u);
  EXPECT_STREQ(kivo_last_error(), "kivo_y: buffer too small (need 1 bytes including NUL)");

  // The size output is optional.
  EXPECT_EQ(copy_c_string_out("kivo_x", "hi", buf, sizeof buf, nullptr), KIVO_OK);
  EXPECT_STREQ(buf, "hi");
}

TEST(CopyTextField, CutsAtACharacterBoundaryAndZeroFills) {
  struct Case {
    const char* name;
    std::string src;
    std::string kept;
  };
  // With 30 letters, a two-byte character would need bytes 31 and 32, but the last byte is kept
  // for the NUL. The whole character is dropped and 30 bytes remain.
  const std::string a30(30, 'a');
  const Case cases[] = {
      {"fits", "frame", "frame"},
      {"31 bytes fill a 32-byte field", std::string(31, 'b'), std::string(31, 'b')},
      {"40 bytes are cut to 31", std::string(40, 'c'), std::string(31, 'c')},
      {"two-byte character across the limit", a30 + "\xC3\xA9", a30},
      {"three-byte character across the limit", std::string(29, 'a') + "\xE2\x82\xAC", std::string(29, 'a')},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char field[32];
    // Filled with a visible letter so that the loop below proves the whole rest of the field is
    // zeroed, not just one terminator.
    std::memset(field, 'x', sizeof field);
    copy_text_field(field, c.src);
    EXPECT_EQ(std::string(field), c.kept);
    for (std::size_t i = c.kept.size(); i < sizeof field; ++i) EXPECT_EQ(field[i], '\0') << i;
  }
}

TEST(CopyTextField, ZeroCapacityWritesNothing) {
  char c = 'x';
  copy_text_field(&c, 0, "abc");
  EXPECT_EQ(c, 'x');
}

TEST(CopyStrWholeOrEmpty, WholeTextOrNothing) {
  struct Case {
    std::size_t len;
    bool kept;
  };
  // The field holds 24 bytes, so 23 characters and the NUL are the longest text that fits; at 24
  // nothing is kept.
  const Case cases[] = {{0, true}, {23, true}, {24, false}, {40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    char field[24] = {};
    const std::string src(c.len, 's');
    copy_str_whole_or_empty(field, src);
    EXPECT_EQ(std::string(field), c.kept ? src : "");
    if (!c.kept) {
      for (char ch : field) EXPECT_EQ(ch, '\0');
    }
  }
}

TEST(HostBytes, CopiesIntoHostMemoryAndEmptyIsASentinel) {
  const std::array<std::uint8_t, 3> bytes{1, 2, 3};
  auto [p, n] = host_bytes(bytes);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::memcmp(p, bytes.data(), 3), 0);
  kivo_buffer_free(p, n);

  auto [e, m] = host_bytes({});
  // An empty result still has a non-null pointer, the same one on each call, so a host cannot take
  // null to mean empty.
  EXPECT_NE(e, nullptr);
  EXPECT_EQ(m, 0u);
  kivo_buffer_free(e, m);  // nothing to free
  auto [e2, m2] = host_bytes({});
  EXPECT_EQ(e2, e);
  EXPECT_EQ(m2, 0u);
}

TEST(HostBytes, FreeIgnoresNullAndZeroLength) {
  kivo_buffer_free(nullptr, 0);
  kivo_buffer_free(nullptr, 10);
  // This memory was never allocated for the host, so a length of 0 has to keep the free from
  // touching the pointer.
  std::uint8_t on_stack[2] = {};
  kivo_buffer_free(on_stack, 0);
}

}  // namespace
}  // namespace kivo_sdk_c
