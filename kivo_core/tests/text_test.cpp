/*
 * Pins down the text helpers at their boundaries: UTF-8 checking, repair and encoding, trimming of
 * ASCII and Unicode white space, and hex digits. The UTF-8 tests complement each other, since the
 * error lengths expected from the check match the number of replacement characters expected from
 * the repair, and encoder output is fed back to the check. Inputs holding a NUL are given with an
 * explicit length, because a plain literal would end there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/text/hex.hpp"
#include "kivo_core/text/trim.hpp"
#include "kivo_core/text/utf8.hpp"

namespace kivo_core::text {
namespace {

TEST(Utf8Test, FirstBadSequenceAndItsLength) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Utf8Error> error;
  };
  // An error holds the offset of the bad sequence and its length, counting the lead and the
  // continuations that were still acceptable: E2 82 z gives 2, but E0 80 80 gives 1 because 80 may
  // not follow E0. The length is empty when the input ends inside a sequence that more bytes could
  // complete.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"ascii past the eight-byte stride", "abcdefghijklmnopq", std::nullopt},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"highest scalar U+10FFFF", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"lone continuation after a stride", "abcdefgh\x80", Utf8Error{8, 1}},
      {"byte FF", "ab\xFFz", Utf8Error{2, 1}},
      {"overlong two-byte lead C0", "\xC0\xAF", Utf8Error{0, 1}},
      {"overlong three-byte E0 80", "x\xE0\x80\x80", Utf8Error{1, 1}},
      {"overlong four-byte F0 80", "\xF0\x80\x80\x80", Utf8Error{0, 1}},
      {"surrogate U+D800", "\xED\xA0\x80", Utf8Error{0, 1}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {"lead F5", "\xF5\x80\x80\x80", Utf8Error{0, 1}},
      {"bad third byte", "\xE2\x82z", Utf8Error{0, 2}},
      {"bad fourth byte", "\xF0\x9F\x98z", Utf8Error{0, 3}},
      {"cut after the lead", "ab\xE2", Utf8Error{2, std::nullopt}},
      {"cut inside four bytes", "\xF0\x9F\x98", Utf8Error{0, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error(c.bytes), c.error) << c.name;
    // Both functions must agree on each case, so a change to one cannot drift from the other.
    EXPECT_EQ(valid_utf8(c.bytes), !c.error.has_value()) << c.name;
  }
}

TEST(Utf8LossyTest, ReplacesInvalidSequences) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string out;
  };
  // One replacement stands for one bad sequence: E2 82 x yields one and resumes at x, while E0 80
  // 80 yields three, as the two stray continuations each fail alone. Some literals are split
  // because a following hex digit such as 'a' would be absorbed into the escape.
  const Case cases[] = {
      {{'o', 'k'}, "ok"},
      {{0xC3, 0xA9}, "\xC3\xA9"},  // é
      {{0xFF, 'a'},
       "\xEF\xBF\xBD"
       "a"},  // invalid byte
      {{0xE2, 0x82, 'x'},
       "\xEF\xBF\xBD"
       "x"},                                                         // truncated 3-byte sequence: one replacement
      {{0xE0, 0x80, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
      {{0xF0, 0x9F, 0x98}, "\xEF\xBF\xBD"},                          // cut at the end
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
  // A valid text past the stride of the check, and nothing.
  const std::string long_text = "abcdefghij\xC3\xA9klmnop";
  // The two-byte character sits at bytes 10 and 11, after the first eight-byte step.
  EXPECT_EQ(utf8_lossy({reinterpret_cast<const std::uint8_t*>(long_text.data()), long_text.size()}), long_text);
  EXPECT_EQ(utf8_lossy({}), "");
}

TEST(Utf8EncodeTest, EachLengthAtItsBounds) {
  // The values on both sides of each length change: 0x7F takes one byte and 0x80 two, 0x7FF two
  // and 0x800 three, 0xFFFF three and 0x10000 four.
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'\0', std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    // The leading x shows that the encoder appends and leaves earlier content alone.
    std::string out = "x";
    append_utf8(out, cp);
    EXPECT_EQ(out, "x" + std::string(bytes)) << static_cast<std::uint32_t>(cp);
    EXPECT_TRUE(valid_utf8(out));
  }
}

TEST(AsciiTrimTest, TrimsTheSixBlanksOnly) {
  EXPECT_EQ(trim_ascii_white_space(" \t\n\r\f\va b\v\f\r\n\t "), "a b");
  EXPECT_EQ(trim_ascii_white_space("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII
  // NUL is not among the blanks, so both ends stay.
  EXPECT_EQ(trim_ascii_white_space(std::string_view("\0x\0", 3)), std::string_view("\0x\0", 3));
  EXPECT_EQ(trim_ascii_white_space(" \t "), "");
  EXPECT_EQ(trim_ascii_white_space(""), "");
}

TEST(UnicodeTrimTest, TrimsOnlyWhiteSpaceAtTheEnds) {
  EXPECT_EQ(trim_unicode_white_space(" \u2028a b\u0085 "), "a b");
  // Trimming stops at the first character that is not white space, so the space behind it stays
  // too.
  EXPECT_EQ(trim_unicode_white_space("\u200b x"), "\u200b x");    // zero-width space is no white space
  // E3 80 is the start of U+3000 (E3 80 80), which is trimmed when whole, as the next check shows.
  EXPECT_EQ(trim_unicode_white_space("x\xe3\x80"), "x\xe3\x80");  // a cut sequence stays
  EXPECT_EQ(trim_unicode_white_space("\u3000"), "");
  EXPECT_EQ(trim_unicode_white_space(""), "");
}

TEST(HexTest, DigitsBothWays) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  std::string out = "x";
  append_hex(out, 0x3c);
  EXPECT_EQ(out, "x3c");
  // The ends of the three accepted ranges; below, 'g' and '/' lie just outside them.
  for (const char c : std::string_view("09afAF")) EXPECT_GE(hex_digit_value(c), 0) << c;
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(hex_digit_value('/'), -1);
}

}  // namespace
}  // namespace kivo_core::text
