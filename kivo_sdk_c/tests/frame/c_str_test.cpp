/*
 * Checks how a C string argument from the host is accepted: c_str_arg either lends a view of the
 * host's own bytes or stores a refusal text and gives KIVO_ERR_INVALID_ARG. A table of valid and
 * malformed UTF-8 fixes the exact texts. The last test sends a malformed code through a public
 * function to see the same refusal reach the host.
 */
#include "frame/c_str.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "frame/call_frame.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c {
namespace {

// One input with the text expected after the common prefix. For example, "ok" followed by three
// bytes of a four-byte character and then "z" is reported as 3 bytes from index 2: the two letters
// come first, and "z" cannot continue the character.
struct Utf8Case {
  const char* name;
  std::string bytes;
  const char* message;  // nullptr: valid
};

// The refusal texts name the first bad sequence: where it starts and how many
// bytes it spans (its longest prefix that could begin a character), or that
// the text ends inside a character.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", nullptr},
    {"ascii", "glove/imu", nullptr},
    {"two, three and four byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr},
    {"highest code point", "\xF4\x8F\xBF\xBF", nullptr},
    {"lone continuation at index 3", "abc\x80", "invalid utf-8 sequence of 1 bytes from index 3"},
    {"invalid byte FF", "ab\xFFz", "invalid utf-8 sequence of 1 bytes from index 2"},
    {"overlong two byte lead C0", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"two byte lead then ascii", "a\xC3z", "invalid utf-8 sequence of 1 bytes from index 1"},
    {"overlong three byte form", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"surrogate", "x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
    {"three byte, bad third byte", "\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 0"},
    {"four byte above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"four byte lead F5", "\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"four byte, bad fourth byte", "ok\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 2"},
    {"four byte, bad third byte", "\xF0\x9F(", "invalid utf-8 sequence of 2 bytes from index 0"},
    {"ends after a two byte lead", "abc\xC3", "incomplete utf-8 byte sequence from index 3"},
    {"ends inside a three byte character", "\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
    {"ends inside a four byte character", "\xC3\xA9\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
    {"bad second byte before the end", "\xE2(", "invalid utf-8 sequence of 1 bytes from index 0"},
};

TEST(CStrArg, Utf8RulesAndRefusalTexts) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new thread because the last error is kept per thread. Only a thread with no
    // earlier failure can show that success leaves it null. A failed ASSERT leaves just the
    // lambda, so the remaining cases still run.
    std::thread t([&] {
      auto r = c_str_arg(c.bytes.c_str());
      if (c.message == nullptr) {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.bytes);
        EXPECT_EQ(kivo_last_error(), nullptr);  // success stores nothing
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), KIVO_ERR_INVALID_ARG);
        EXPECT_EQ(std::string(kivo_last_error()), std::string("invalid UTF-8 in C string: ") + c.message);
      }
    });
    t.join();
  }
}

TEST(CStrArg, NullPointer) {
  auto r = c_str_arg(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "null string pointer");
}

// Compares the data pointer, not the text: the view points into the host's string, so it is valid
// only as long as that string is.
TEST(CStrArg, BorrowsTheHostString) {
  const char* s = "kivo";
  auto r = c_str_arg(s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data(), s);
  EXPECT_EQ(r->size(), 4u);
}

TEST(CStrArg, DescribeErrorRefusesInvalidUtf8) {
  KivoErrorInfo info;
  // The lead byte C3 stands at index 3, after "11-", and the "(" behind it cannot continue a
  // character, so the bad sequence spans 1 byte.
  EXPECT_EQ(kivo_describe_error("11-\xC3(0-0001", &info), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 3");
}

}  // namespace
}  // namespace kivo_sdk_c
