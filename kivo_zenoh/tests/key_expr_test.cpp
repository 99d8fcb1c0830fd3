/*
 * Checks how key expressions are parsed and matched, using tables of literal cases. KeyExpr::make
 * either refuses a text, with a message that gives the text and the reason, or returns a value
 * whose as_str is the canonical form. intersects compares two such values, so the matching table
 * needs make to accept both sides first. An expression is a list of chunks between slashes, and
 * the cases centre on the two wildcards and on chunks that begin with @.
 */
#include <gtest/gtest.h>

#include "kivo_zenoh/key_expr.hpp"

namespace kivo::zenoh {
namespace {

TEST(KeyExpr, AcceptsAndCanonicalises) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"kivo/SN_1/joint/states", "kivo/SN_1/joint/states"},
      {"kivo/*/@alive", "kivo/*/@alive"},
      {"kivo/SN/@node/*", "kivo/SN/@node/*"},
      {"kivo/SN/**", "kivo/SN/**"},
      {"**", "**"},
      {"a/**/**/b", "a/**/b"},
      {"a/**/*/b", "a/*/**/b"},
      {"**/*/**/*", "*/*/**"},
      {"@", "@"},
  };
  for (const auto& c : cases) {
    auto k = KeyExpr::make(c.text);
    ASSERT_TRUE(k.ok()) << c.text << ": " << k.error().message;
    EXPECT_EQ(k->as_str(), c.canonical) << c.text;
  }
}

TEST(KeyExpr, RefusesMalformedWithText) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A forbidden character is reported ahead of a misplaced wildcard: kivo/a$* breaks both rules,
  // and the message names the $.
  const Case cases[] = {
      {"", "invalid key expression '': empty"},
      {"/kivo/a", "invalid key expression '/kivo/a': empty chunk"},
      {"kivo/a/", "invalid key expression 'kivo/a/': empty chunk"},
      {"kivo//a", "invalid key expression 'kivo//a': empty chunk"},
      {"kivo/a?x=1", "invalid key expression 'kivo/a?x=1': forbidden character '?'"},
      {"kivo/#", "invalid key expression 'kivo/#': forbidden character '#'"},
      {"kivo/a$*", "invalid key expression 'kivo/a$*': forbidden character '$'"},
      {"kivo/a*", "invalid key expression 'kivo/a*': a wildcard must be a whole chunk"},
      {"kivo/***", "invalid key expression 'kivo/***': a wildcard must be a whole chunk"},
      {"kivo/@*", "invalid key expression 'kivo/@*': a wildcard must be a whole chunk"},
  };
  for (const auto& c : cases) {
    auto k = KeyExpr::make(c.text);
    ASSERT_FALSE(k.ok()) << c.text;
    EXPECT_EQ(k.error().message, c.message);
  }
}

TEST(KeyExpr, IntersectionTable) {
  struct Case {
    const char* a;
    const char* b;
    bool meet;
  };
  const Case cases[] = {
      // Plain chunks and single-chunk wildcards.
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/b", "a/b/c", false},
      {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},
      {"a/*", "a", false},
      {"*/b", "a/*", true},
      {"a/*/c", "a/b/**", true},
      // "**" matches any number of chunks, none included.
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"**", "x/y/z", true},
      {"a/**/c", "a/c", true},
      {"a/**/c", "a/x/y/c", true},
      {"a/**/c", "a/x/y/d", false},
      {"**/c", "a/**", true},
      {"a/**/b/**", "**/b", true},
      {"a/*/**", "a", false},
      // Verbatim chunks ("@...") meet only themselves, never a wildcard.
      {"kivo/SN/**", "kivo/SN/@capability", false},
      {"kivo/SN/**", "kivo/SN/@node/3", false},
      {"kivo/SN/**", "kivo/SN/joint/states", true},
      {"kivo/SN/*", "kivo/SN/@status", false},
      {"kivo/SN/@capability", "kivo/SN/@capability", true},
      {"kivo/SN/@capability", "kivo/SN/@status", false},
      {"kivo/*/@alive", "kivo/SN_1/@alive", true},
      {"kivo/*/@alive", "kivo/@x/@alive", false},
      {"kivo/*/@alive", "kivo/SN/x/@alive", false},
      {"kivo/**/@alive", "kivo/SN/@alive", true},
      {"kivo/SN/@node/*", "kivo/SN/@node/12", true},
      {"kivo/SN/@node/*", "kivo/SN/@node", false},
      {"a/**", "a/@b/c", false},
      {"**/@alive", "@alive", true},
      {"**", "@a", false},
      {"*", "@a", false},
  };
  for (const auto& c : cases) {
    auto a = KeyExpr::make(c.a);
    auto b = KeyExpr::make(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " / " << c.b;
    EXPECT_EQ(a->intersects(*b), c.meet) << c.a << " ∩ " << c.b;
    // Intersection is symmetric, so each pair is tried both ways round. This catches a matcher
    // that handles a wildcard on one side only.
    EXPECT_EQ(b->intersects(*a), c.meet) << c.b << " ∩ " << c.a;
  }
}

}  // namespace
}  // namespace kivo::zenoh
