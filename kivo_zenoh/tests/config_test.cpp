/*
 * Checks that settings go in as JSON5 text under slash-separated keys and come back as JSON text,
 * by comparing exact strings. insert_json5 parses and checks a value and either stores it or
 * returns an error whose message names the key; value_at reads the result back through get_json.
 * The accepting tests compare that read-back, while the refusing test compares the message and the
 * whole tree before and after. json5_quote and json5_quote_list build values from plain text, and
 * the last test requires a quoted text to come back unchanged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kivo_zenoh/config.hpp"

namespace kivo::zenoh {
namespace {

// Folds success and failure into one string, so a failed read shows its message in the test
// output. The angle brackets keep an error from being mistaken for a JSON value.
std::string value_at(const Config& c, const char* key) {
  auto v = c.get_json(key);
  return v.ok() ? v.value() : "<" + v.error().message + ">";
}

// get_json returns JSON text, so strings keep their quotes. A key that names an inner node gives
// the whole object below it, as with qos.
TEST(Config, Defaults) {
  Config c;
  EXPECT_EQ(value_at(c, "mode"), R"("peer")");
  EXPECT_EQ(value_at(c, "connect/endpoints"), "[]");
  EXPECT_EQ(value_at(c, "scouting/multicast/enabled"), "true");
  EXPECT_EQ(value_at(c, "scouting/multicast/address"), R"("224.0.0.224:7446")");
  EXPECT_EQ(value_at(c, "transport/unicast/lowlatency"), "false");
  EXPECT_EQ(value_at(c, "transport/unicast/qos"), R"({"enabled":true})");
  EXPECT_EQ(value_at(c, "queries_default_timeout"), "10000");
  EXPECT_EQ(value_at(c, "no/such/key"), "<unknown configuration key 'no/such/key'>");
}

// Every key and value the session builders write, with the texts placed inside
// values quoted by json5_quote / json5_quote_list.
TEST(Config, AcceptsTheSessionBuilderValues) {
  const std::vector<std::string> one_listen{"tcp/0.0.0.0:0"};
  const std::vector<std::string> hint{"udp/10.0.0.5:7447"};
  const std::vector<std::string> two_connect{"udp/10.0.0.5:7447", "tcp/[fe80::1]:7447"};
  struct Case {
    std::string key;
    std::string value;
    std::string stored;
  };
  // The stored column is compact JSON with object members in alphabetical order: the first row is
  // written router, peer, client and comes back as client, peer, router.
  const Case cases[] = {
      {"listen/endpoints", R"({ router: ["tcp/0.0.0.0:0"], peer: ["tcp/0.0.0.0:0"], client: [] })",
       R"({"client":[],"peer":["tcp/0.0.0.0:0"],"router":["tcp/0.0.0.0:0"]})"},
      {"transport/unicast/lowlatency", "true", "true"},
      {"transport/unicast/qos/enabled", "false", "false"},
      {"transport/link/tx/lease", "3000", "3000"},
      {"transport/link/tx/lease", "5000", "5000"},
      {"transport/unicast/open_timeout", "2000", "2000"},
      {"transport/unicast/accept_timeout", "2000", "2000"},
      {"scouting/multicast/address", json5_quote("239.1.2.3:7446"), R"("239.1.2.3:7446")"},
      {"scouting/multicast/address", json5_quote("[ff02::1]:7446"), R"("[ff02::1]:7446")"},
      {"scouting/multicast/interface", json5_quote("192.168.1.5,10.0.0.7"), R"("192.168.1.5,10.0.0.7")"},
      {"scouting/multicast/enabled", "true", "true"},
      {"scouting/multicast/enabled", "false", "false"},
      {"connect/endpoints", json5_quote_list(hint), R"(["udp/10.0.0.5:7447"])"},
      {"scouting/multicast/autoconnect", R"(["router"])", R"(["router"])"},
      {"scouting/gossip/autoconnect", R"(["router"])", R"(["router"])"},
      {"mode", json5_quote("router"), R"("router")"},
      {"listen/endpoints", json5_quote_list(one_listen), R"(["tcp/0.0.0.0:0"])"},
      {"listen/endpoints", "[]", "[]"},
      {"connect/endpoints", json5_quote_list(two_connect), R"(["udp/10.0.0.5:7447","tcp/[fe80::1]:7447"])"},
  };
  // One Config serves all rows, so repeated keys also test replacement: the lease goes from 3000
  // to 5000, and listen/endpoints from an object per mode to a plain list. Each row is read back
  // before the next overwrites it.
  Config c;
  for (const auto& cs : cases) {
    auto r = c.insert_json5(cs.key, cs.value);
    ASSERT_TRUE(r.ok()) << cs.key << " = " << cs.value << ": " << r.error().message;
    EXPECT_EQ(value_at(c, cs.key.c_str()), cs.stored) << cs.key;
  }
}

TEST(Config, RefusesMalformedValuesWithText) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  // Offsets count from 0 in the value text. In "peer" x the quoted word takes offsets 0 to 5 and
  // the space 6, so the stray x is at 7. The list without its bracket is 10 characters long, so
  // offset 10 is the end of the text. An unclosed comment is reported where it opens, at 11, after
  // the list's 10 characters and a space.
  const Case cases[] = {
      {"transport/unicast/lowlatancy", "true", "unknown configuration key 'transport/unicast/lowlatancy'"},
      {"", "true", "unknown configuration key ''"},
      {"scouting//enabled", "true", "unknown configuration key 'scouting//enabled'"},
      {"mode/x", "1", "unknown configuration key 'mode/x'"},
      {"mode", "router", "invalid value for 'mode': JSON5 syntax error at offset 0: unknown word 'router'"},
      {"mode", R"("master")", R"(invalid value for 'mode': expected "router", "peer" or "client")"},
      {"mode", R"("peer" x)",
       "invalid value for 'mode': JSON5 syntax error at offset 7: unexpected text after the value"},
      {"transport/unicast/lowlatency", "1", "invalid value for 'transport/unicast/lowlatency': expected true or false"},
      {"transport/link/tx/lease", "0", "invalid value for 'transport/link/tx/lease': must be at least 1"},
      {"transport/link/tx/lease", "-5",
       "invalid value for 'transport/link/tx/lease': expected an unsigned integer (milliseconds)"},
      {"transport/link/tx/lease", "3000.5",
       "invalid value for 'transport/link/tx/lease': expected an unsigned integer (milliseconds)"},
      {"transport/link/tx/lease", R"("3000")",
       "invalid value for 'transport/link/tx/lease': expected an unsigned integer (milliseconds)"},
      {"transport/link/tx/lease", "",
       "invalid value for 'transport/link/tx/lease': JSON5 syntax error at offset 0: a value is missing"},
      {"connect/endpoints", R"(["10.0.0.5:7447"])",
       "invalid value for 'connect/endpoints': endpoint '10.0.0.5:7447' lacks '<protocol>/'"},
      {"connect/endpoints", R"(["tcp/10.0.0.5"])",
       "invalid value for 'connect/endpoints': endpoint 'tcp/10.0.0.5': expected host:port"},
      {"connect/endpoints", R"(["tcp/10.0.0.5:70000"])",
       "invalid value for 'connect/endpoints': endpoint 'tcp/10.0.0.5:70000': '70000' is not a port number"},
      {"connect/endpoints", R"(["tcp/fe80::1:7447"])",
       "invalid value for 'connect/endpoints': endpoint 'tcp/fe80::1:7447': an IPv6 address needs brackets"},
      {"connect/endpoints", R"("tcp/10.0.0.5:7447")",
       "invalid value for 'connect/endpoints': expected a list or an object of lists per mode (router, peer, client)"},
      {"connect/endpoints", R"(["tcp/a:1")",
       "invalid value for 'connect/endpoints': JSON5 syntax error at offset 10: ',' or ']' expected"},
      {"listen/endpoints", "{ router: [], broker: [] }", "invalid value for 'listen/endpoints': unknown mode 'broker'"},
      {"scouting/multicast/address", R"("10.0.0.1:7446")",
       "invalid value for 'scouting/multicast/address': '10.0.0.1' is not a multicast group address"},
      {"scouting/multicast/address", R"("239.1.2.3")",
       "invalid value for 'scouting/multicast/address': expected host:port"},
      {"scouting/multicast/interface", R"("")",
       "invalid value for 'scouting/multicast/interface': expected a non-empty text"},
      {"scouting/multicast/interface", R"("eth0,,eth1")",
       "invalid value for 'scouting/multicast/interface': empty interface in 'eth0,,eth1'"},
      {"scouting/multicast/autoconnect", R"(["master"])",
       R"(invalid value for 'scouting/multicast/autoconnect': expected "router", "peer" or "client" in the list)"},
      {"transport/unicast", "{ lowlatency: true, bogus: 1 }", "unknown configuration key 'transport/unicast/bogus'"},
      {"transport", "true", "invalid value for 'transport': expected an object"},
      {"scouting/multicast/interface", R"("a\x30")",
       "invalid value for 'scouting/multicast/interface': JSON5 syntax error at offset 4: invalid escape '\\x'"},
      {"scouting/multicast/interface", R"("\ud83d")",
       "invalid value for 'scouting/multicast/interface': JSON5 syntax error at offset 7: unpaired surrogate in \\u "
       "escape"},
      {"transport/link/tx/lease", "Infinity",
       "invalid value for 'transport/link/tx/lease': JSON5 syntax error at offset 0: unknown word 'Infinity'"},
      {"transport/link/tx/lease", "99999999999999999999",
       "invalid value for 'transport/link/tx/lease': JSON5 syntax error at offset 0: number out of range"},
      {"connect/endpoints", "[\"tcp/a:1\" /* open",
       "invalid value for 'connect/endpoints': JSON5 syntax error at offset 11: unclosed comment"},
  };
  for (const auto& c : cases) {
    // A fresh Config for each row keeps one case from affecting the next, and makes the starting
    // tree the defaults.
    Config cfg;
    // The whole tree is compared, not just the key, because an object may fail halfway. In {
    // lowlatency: true, bogus: 1 } the first member is valid, yet it must not be stored when the
    // second is refused.
    const std::string before = cfg.tree().dump();
    auto r = cfg.insert_json5(c.key, c.value);
    ASSERT_FALSE(r.ok()) << c.key << " = " << c.value;
    // The full text is compared, so a change of wording in the messages has to be made here too.
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(cfg.tree().dump(), before) << "a refused insertion changed the configuration: " << c.key;
  }
}

TEST(Config, ObjectAtInnerPathSetsEachMember) {
  Config c;
  // The object is applied member by member, through nested objects as well: qos holds enabled,
  // which is then read by its full path.
  ASSERT_TRUE(c.insert_json5("transport/unicast", "{ lowlatency: true, qos: { enabled: false } }").ok());
  EXPECT_EQ(value_at(c, "transport/unicast/lowlatency"), "true");
  EXPECT_EQ(value_at(c, "transport/unicast/qos/enabled"), "false");
  EXPECT_EQ(value_at(c, "transport/unicast/open_timeout"), "10000");  // members not named keep their values
}

TEST(Config, ReadsTheJson5Syntax) {
  struct Case {
    const char* key;
    const char* value;
    const char* stored;
  };
  const Case cases[] = {
      {"transport/link/tx/lease", "0x10 // hexadecimal", "16"},
      {"transport/link/tx/lease", "+42", "42"},
      {"transport/link/tx/lease", "/* before */ 7 /* after */", "7"},
      {"connect/endpoints", "['tcp/a:1', \"tcp/b:2\",]", R"(["tcp/a:1","tcp/b:2"])"},
      {"listen/endpoints", "{ 'router': ['tcp/h:1'], peer: [], }", R"({"peer":[],"router":["tcp/h:1"]})"},
      {"scouting/multicast/interface", R"('it\'s \"q\" \\ \u00e9 \ud83d\ude00')", R"("it's \"q\" \\ é 😀")"},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto r = cfg.insert_json5(c.key, c.value);
    ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().message;
    // The read-back is plain JSON whatever the input style: 0x10 becomes 16, and single quotes
    // become double quotes.
    EXPECT_EQ(value_at(cfg, c.key), c.stored) << c.value;
  }
}

// A text pasted between quote characters breaks the value (or changes its
// meaning) as soon as it holds a quote; quoted with json5_quote it stays one
// string, which is then checked as such.
TEST(Config, QuotingKeepsTextsWhole) {
  // Covers what a quoted string must escape, namely quotes, backslashes and control characters,
  // along with non-ASCII text that has to pass through intact.
  const std::string texts[] = {"plain",     "with \"quotes\"", "back\\slash", "line\nbreak",
                               "tab\there", "ctl\x01",         "ünïcode"};
  for (const auto& t : texts) {
    Config c;
    ASSERT_TRUE(c.insert_json5("scouting/multicast/interface", json5_quote(t)).ok()) << t;
    // get_json returns the string in its JSON form, with a line break written as an escape.
    // Parsing undoes that, so the comparison is with the original text.
    EXPECT_EQ(nlohmann::json::parse(value_at(c, "scouting/multicast/interface")).get<std::string>(), t);
  }

  // The quote and bracket inside this text would end the string and the list early if it were
  // pasted in, leaving the part from the comma on as extra text after the value.
  const std::string hint = R"(tcp/1.2.3.4:7447"], mode: ["x)";
  Config c;
  auto pasted = c.insert_json5("connect/endpoints", "[\"" + hint + "\"]");
  ASSERT_FALSE(pasted.ok());
  // Quoted, the same text is one list element. It passes the syntax stage and is refused by the
  // endpoint check instead, whose message carries the text whole.
  auto quoted = c.insert_json5("connect/endpoints", json5_quote_list(std::vector<std::string>{hint}));
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().message,
            "invalid value for 'connect/endpoints': endpoint '" + hint + "' has an invalid address");
  EXPECT_EQ(json5_quote_list(std::vector<std::string>{}), "[]");
  // The quote inside the second text is escaped, so the list still has two elements.
  EXPECT_EQ(json5_quote_list(std::vector<std::string>{"a", "b\"c"}), R"(["a","b\"c"])");
}

}  // namespace
}  // namespace kivo::zenoh
