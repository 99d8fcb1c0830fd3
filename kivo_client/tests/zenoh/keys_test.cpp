/*
 * Checks the text rules that tie a device's serial number to its Zenoh keys, in both directions:
 * builders turn a serial number into keys and selectors, and parsers recover the serial number or
 * node id from a key. The two meet in the serial number test, where a built key has to be a valid
 * key expression and parse back to the same segment. The remaining tests cover selector parameters
 * and the recognition of the default UDP device endpoint. They work on strings alone and need no
 * session, so most of them are tables of inputs and expected results.
 */
#include "kivo_client/zenoh/keys.hpp"

#include <gtest/gtest.h>

#include "kivo_zenoh/key_expr.hpp"

namespace kivo_client {
namespace {

// Fixes the exact key texts, which both ends of a link must agree on. Leading slashes of a
// resource path are dropped so that the key has no empty level: "///joint/states/" gives
// "kivo/SN_1/joint/states/". The ids at the top of their ranges, 4294967295 and 255, must be
// printed in full.
TEST(ZenohKeys, BuildersFollowTheKeySpace) {
  EXPECT_EQ(zenoh_keys::resource("SN_1", "/joint/states"), "kivo/SN_1/joint/states");
  EXPECT_EQ(zenoh_keys::resource("SN_1", "///joint/states/"), "kivo/SN_1/joint/states/");  // trailing kept
  EXPECT_EQ(zenoh_keys::resource("SN_1", "imu"), "kivo/SN_1/imu");
  EXPECT_EQ(zenoh_keys::alive("SN_1"), "kivo/SN_1/@alive");
  EXPECT_EQ(zenoh_keys::status("SN_1"), "kivo/SN_1/@status");
  EXPECT_EQ(zenoh_keys::node_wildcard("SN_1"), "kivo/SN_1/@node/*");
  EXPECT_EQ(zenoh_keys::node("SN_1", 4294967295u), "kivo/SN_1/@node/4294967295");
  EXPECT_EQ(zenoh_keys::time_sync("SN_1"), "kivo/SN_1/@time_sync");
  EXPECT_EQ(zenoh_keys::capability("SN_1"), "kivo/SN_1/@capability");
  EXPECT_EQ(zenoh_keys::capability_selector("SN_1", "kind=summary"), "kivo/SN_1/@capability?kind=summary");
  EXPECT_EQ(zenoh_keys::capability_page_selector("SN_1", "nodes", 255), "kivo/SN_1/@capability?kind=nodes&index=255");
}

TEST(ZenohKeys, ReplaceDotsWithUnderscores) {
  EXPECT_EQ(replace_dots_with_underscores("A1.B2.C3"), "A1_B2_C3");
  EXPECT_EQ(replace_dots_with_underscores("a/b*"), "a/b*");  // only dots
}

// A serial number enters a key as one plain segment whatever it holds.
TEST(ZenohKeys, SerialNumbersBecomeOnePlainSegment) {
  struct Case {
    std::string sn;
    std::string alive;
  };
  // Replacement works per character and keeps the length in characters: "x$?#y" becomes "x___y"
  // and "**" becomes "__". Different serial numbers can therefore share a segment, as "a.b" and
  // "a/b" both give "a_b".
  const Case cases[] = {
      {"SN-01_ab", "kivo/SN-01_ab/@alive"},  // ordinary serial numbers are kept
      {"A1.B2.C3", "kivo/A1_B2_C3/@alive"},  // the usual key form
      {"*", "kivo/_/@alive"},                // would answer for every device
      {"**", "kivo/__/@alive"},
      {"a/b", "kivo/a_b/@alive"},        // would add a level
      {"@alive", "kivo/_alive/@alive"},  // would enter the verbatim space
      {"x$?#y", "kivo/x___y/@alive"},    // refused characters of key expressions
      {"a b\tc", "kivo/a_b_c/@alive"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "kivo/Gr__e/@alive"},           // one "_" per character
      {"\xFF\xFE", "kivo/__/@alive"},  // bytes that are not UTF-8: one each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sn);
    const std::string key = zenoh_keys::alive(c.sn);
    EXPECT_EQ(key, c.alive);
    // KeyExpr::make applies the library's own syntax rules, so a character the replacement let
    // through would be refused here.
    auto expr = kivo::zenoh::KeyExpr::make(key);
    ASSERT_TRUE(expr.ok()) << expr.error().message;
    // The key names this device only: no other device's alive key intersects it.
    auto other = kivo::zenoh::KeyExpr::make("kivo/OTHER/@alive");
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(expr->intersects(*other));
    // Parsing gives back the cleaned segment and not the original text: for "a/b" the result is
    // "a_b". Code that compares a parsed key with a serial number has to pass the latter through
    // key_segment first.
    EXPECT_EQ(zenoh_keys::parse_alive_key(key), key_segment(c.sn));
  }
  // Every builder uses the same segment.
  EXPECT_EQ(zenoh_keys::resource("*", "/x"), "kivo/_/x");
  EXPECT_EQ(zenoh_keys::status("a/b"), "kivo/a_b/@status");
  EXPECT_EQ(zenoh_keys::node_wildcard("**"), "kivo/__/@node/*");
  EXPECT_EQ(zenoh_keys::node("a.b", 3), "kivo/a_b/@node/3");
  EXPECT_EQ(zenoh_keys::time_sync("$x"), "kivo/_x/@time_sync");
  EXPECT_EQ(zenoh_keys::capability("?"), "kivo/_/@capability");
  EXPECT_EQ(zenoh_keys::capability_page_selector("#", "nodes", 0), "kivo/_/@capability?kind=nodes&index=0");
}

// A key matches only with the prefix, one segment and the final "@alive", and nothing after it. An
// empty segment still matches and yields an empty string, which is different from no match.
TEST(ZenohKeys, ParseAliveKey) {
  struct Case {
    std::string key;
    std::optional<std::string> sn;
  };
  const Case cases[] = {
      {"kivo/SN_1/@alive", "SN_1"},
      {"kivo//@alive", ""},
      {"kivo/SN_1/@alive/x", std::nullopt},
      {"other/SN_1/@alive", std::nullopt},
      {"kivo/SN_1/@status", std::nullopt},
      {"kivo/@alive", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zenoh_keys::parse_alive_key(c.key), c.sn) << c.key;
}

// The id must fill the last segment and fit in 32 bits: 4294967295 is accepted and 4294967296 is
// not. One leading plus sign is allowed, but a minus sign, a space or trailing letters are
// refused.
TEST(ZenohKeys, ParseNodeId) {
  struct Case {
    std::string last;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"12", 12u},
      {"+12", 12u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"+", std::nullopt},
      {" 12", std::nullopt},
      {"++12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zenoh_keys::parse_node_id("kivo/SN/@node/" + c.last), c.id) << c.last;
  // The levels before the id are compared exactly, so a similar name such as "@nodes" or "kiwi"
  // and an extra level all give no id.
  EXPECT_EQ(zenoh_keys::parse_node_id("kivo/SN/@nodes/1"), std::nullopt);
  EXPECT_EQ(zenoh_keys::parse_node_id("kivo/SN/@node/1/2"), std::nullopt);
  EXPECT_EQ(zenoh_keys::parse_node_id("kiwi/SN/@node/1"), std::nullopt);
}

// The value runs from the first "=" to the next "&", so "a=1=2" gives "1=2". The first of two
// equal names wins and names are case-sensitive. A name without "=" gives no value, while "a="
// gives an empty one.
TEST(ZenohKeys, SelectorParam) {
  struct Case {
    std::string params;
    std::string name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"kind=summary&index=3", "index", "3"},
      {"kind=summary&index=3", "kind", "summary"},
      {"kind&index=3", "kind", std::nullopt},
      {"a=1=2", "a", "1=2"},
      {"a=1&a=2", "a", "1"},
      {"a=&b=2", "a", ""},
      {"x=%41", "x", "%41"},  // not decoded
      {"Kind=nodes", "kind", std::nullopt},
      {"", "kind", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(selector_param(c.params, c.name), c.value) << c.params << " " << c.name;
}

// A locator without a transport counts as UDP. The port is compared as a number, so "+7447"
// matches, whereas "74470", an empty port or another transport does not.
TEST(ZenohKeys, DefaultUdpEndpoint) {
  struct Case {
    std::optional<std::string> locator;
    bool is_default;
  };
  const Case cases[] = {
      {"udp/10.0.0.5:7447", true},  {"10.0.0.5:7447", true},   {"udp/10.0.0.5:+7447", true}, {"udp/[::1]:7447", true},
      {"tcp/10.0.0.5:7447", false}, {"10.0.0.5:7448", false},  {"10.0.0.5", false},          {std::nullopt, false},
      {"udp/10.0.0.5:", false},     {"10.0.0.5:-7447", false}, {"10.0.0.5:74470", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_default_udp_endpoint(c.locator), c.is_default) << c.locator.value_or("(none)");
  }
}

}  // namespace
}  // namespace kivo_client
