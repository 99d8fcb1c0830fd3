/*
 * Checks the TOML codec in both directions: text is parsed and converted to records, and records
 * are converted to TOML trees and back. Reading tests go through TomlValue, which wraps a bare
 * value in a one-key document, and toml_error, which turns a conversion into a string that can be
 * compared. Building tests start from a record, inspect the tree, then feed it to from_toml and
 * compare with the start. The last tests cover toml_document_text, whose output must parse back to
 * the same table or be refused with an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "kivo_core/codec/toml.hpp"
#include "kivo_testing/core/codec_test_util.hpp"
#include "kivo_testing/result.hpp"

namespace kivo_core::codec {
namespace {

using namespace kivo_core::schemas;

// The value of `v` in a TOML document (a document's top level is a table).
class TomlValue {
 public:
  // The argument must be TOML value syntax, so a string needs its own quotes inside the C++
  // literal. toml::parse throws on malformed text, which fails the test before any conversion is
  // tried.
  explicit TomlValue(std::string_view value_text) : doc_(toml::parse("v = " + std::string(value_text))) {}
  // The reference points into doc_, so it must not outlive this object. A temporary TomlValue is
  // enough within one full expression, which is how the tests use it.
  const toml::node& node() const { return *doc_.get("v"); }

 private:
  toml::table doc_;
};

// Gives the conversion error as text. An unexpected success yields "<converted>", so a table row
// that should fail shows up as a plain string mismatch.
template <class T>
std::string toml_error(std::string_view value_text) {
  auto r = from_toml<T>(TomlValue(value_text).node());
  return r.ok() ? "<converted>" : r.error();
}

TEST(TomlRead, ThreeShapesOfOneMitParams) {
  const MitParams want{{{1.0f, 0.5f}}};
  // In order: tables inside a table, positional arrays inside a table, and arrays all the way
  // down. The fourth text swaps the keys, gives an integer for a float and adds an unknown key,
  // none of which may change the result.
  for (const char* text : {"{ joints = [ { kp = 1.0, kd = 0.5 } ] }", "{ joints = [ [1.0, 0.5] ] }",
                           "[ [ [1.0, 0.5] ] ]", "{ joints = [ { kd = 0.5, kp = 1, note = 'x' } ] }"}) {
    auto r = from_toml<MitParams>(TomlValue(text).node());
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, want) << text;
  }
}

TEST(TomlRead, Errors) {
  struct Case {
    // A plain function pointer lets instantiations of toml_error for different record types share
    // one table.
    std::string (*convert)(std::string_view);
    const char* value;
    const char* error;
  };
  // Where an error lies under a key, the message ends with that key. Array positions are not part
  // of it, and a field missing inside an element is reported with the key of the list, as in
  // "missing field `kd` for key `joints`".
  const Case cases[] = {
      {toml_error<MitParam>, "[1.0, 0.5, 2.0]", "invalid length 3, expected fewer elements in array"},
      {toml_error<MitParam>, "[1.0]", "invalid length 1, expected struct MitParam with 2 elements"},
      {toml_error<MitParam>, "'fast'", "invalid type: string \"fast\", expected struct MitParam"},
      {toml_error<MitParam>, "1979-05-27T07:32:00Z",
       "invalid type: string \"1979-05-27T07:32:00Z\", expected struct MitParam"},
      {toml_error<MitParam>, "{ kp = 1.0 }", "missing field `kd`"},
      {toml_error<MitParam>, "{ kp = 'one', kd = 0.5 }", "invalid type: string \"one\", expected f32 for key `kp`"},
      {toml_error<MitParams>, "{ joints = [ { kp = 1.0 } ] }", "missing field `kd` for key `joints`"},
      {toml_error<EffortLimitVec>, "{ joints = 1.5 }",
       "invalid type: floating point `1.5`, expected a sequence for key `joints`"},
      {toml_error<EffortLimitVec>, "{ joints = [ true ] }",
       "invalid type: boolean `true`, expected f32 for key `joints`"},
      {toml_error<HwVersion>, "{ major = 256, minor = 0, patch = 0 }",
       "invalid value: integer `256`, expected u8 for key `major`"},
      {toml_error<Pose>, "{ position = [1, 2], orientation = [0, 0, 0, 1] }",
       "invalid length 2, expected an array of length 3 for key `position`"},
      {toml_error<Pose>, "{ position = [1, 2, 3, 4], orientation = [0, 0, 0, 1] }",
       "invalid length 4, expected fewer elements in array for key `position`"},
      {toml_error<Pose>, "{ position = { x = 1 }, orientation = [0, 0, 0, 1] }",
       "invalid type: map, expected an array of length 3 for key `position`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.convert(c.value), c.error) << c.value;
}

TEST(TomlRead, CommDiagnosticsFromTheParameterStore) {
  HandCommunicationDiagnostics hand{};
  hand.fingers[2].nodes[4].online = 1;
  // The largest u32 does not fit a signed 32-bit integer, but it does fit TOML's signed 64-bit
  // one.
  hand.fingers[0].tx_frame_total = 4294967295u;
  auto tree = to_toml(hand);
  ASSERT_TRUE(tree.ok()) << tree.error();
  auto back = from_toml<HandCommunicationDiagnostics>(*tree);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, hand);

  // A deep copy, so that the edit below leaves the tree intact for the second broken variant.
  toml::table bad = *tree;
  bad["fingers"].as_array()->get(2)->as_table()->get("nodes")->as_array()->get(4)->as_table()->insert_or_assign(
      "online", -1);
  // The path joins the keys of nested tables with dots: finger 2, node 4 is reported without its
  // indices.
  EXPECT_EQ(kivo_testing::error_of(from_toml<HandCommunicationDiagnostics>(bad)),
            "invalid value: integer `-1`, expected u8 for key `fingers.nodes.online`");
  toml::table six = *tree;
  // Appends a copy of the first finger, making six entries where the record holds five.
  six["fingers"].as_array()->push_back(*(*tree)["fingers"].as_array()->get(0)->as_table());
  EXPECT_EQ(kivo_testing::error_of(from_toml<HandCommunicationDiagnostics>(six)),
            "invalid length 6, expected fewer elements in array for key `fingers`");
}

TEST(TomlBuild, TablesArraysAndFloats) {
  auto mp = to_toml(MitParams{{{1.0f, 0.5f}}});
  ASSERT_TRUE(mp.ok());
  const toml::table* entry = (*mp)["joints"].as_array()->get(0)->as_table();
  ASSERT_NE(entry, nullptr);
  std::ostringstream text;
  text << *entry;
  EXPECT_EQ(text.str(), "kd = 0.5\nkp = 1.0");  // keys in key order

  // float32 widened as it is; NaN without its sign bit.
  auto lim = to_toml(EffortLimitVec{{0.1f, -std::nanf("")}});
  ASSERT_TRUE(lim.ok());
  const toml::array& joints = *(*lim)["joints"].as_array();
  // The expected value is 0.1f widened, about 0.10000000149, and not the double 0.1.
  EXPECT_EQ(joints.get(0)->as_floating_point()->get(), static_cast<double>(0.1f));
  const double nan = joints.get(1)->as_floating_point()->get();
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_FALSE(std::signbit(nan));

  EXPECT_EQ(to_toml(u64{std::numeric_limits<std::int64_t>::max()})->get(), std::numeric_limits<std::int64_t>::max());
  // 2^63 is one more than the largest signed 64-bit integer, the upper limit of a TOML integer, so
  // it is refused and not wrapped to a negative number.
  EXPECT_EQ(kivo_testing::error_of(to_toml(u64{1} << 63)), "out-of-range value for u64 type");
  EXPECT_EQ(to_toml(String("s"))->get(), "s");
  auto fe = to_toml(FaultEdge{3, std::nullopt});
  ASSERT_TRUE(fe.ok());
  EXPECT_EQ(fe->size(), 1u);  // the empty optional is left out
  // The absent key reads back as an empty optional, not as a missing field.
  EXPECT_EQ(*from_toml<FaultEdge>(*fe), (FaultEdge{3, std::nullopt}));
  // An unquoted date is a date node in TOML; reading it as a String gives its text.
  EXPECT_EQ(from_toml<String>(TomlValue("1979-05-27").node()).value(), "1979-05-27");
}

TEST(TomlBuild, SeededRoundTrips) {
  // The seed is fixed so that a failure repeats. Floats stay finite because a NaN differs from
  // itself and would fail the comparison below.
  testing::RandomValues gen(0x7011, /*finite_floats=*/true);
  // The tag carries a type without building a value of it. A failing ASSERT leaves just this
  // lambda, so the checks for the remaining types still run.
  auto check = [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (int i = 0; i < 30; ++i) {
      T v{};
      gen.fill(v);
      auto tree = to_toml(v);
      ASSERT_TRUE(tree.ok()) << tree.error();
      auto back = from_toml<T>(*tree);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, v);
    }
  };
  check(std::type_identity<MitParams>{});
  check(std::type_identity<EffortLimitVec>{});
  check(std::type_identity<HandCommunicationDiagnostics>{});
}

// Every string reads back as it was, nested in tables and arrays too, and the
// text is a fixed point: the strings toml++ would write as literal or
// multi-line strings that read back otherwise (or not at all) among them.
TEST(TomlDocumentText, EveryStringReadsBackAsItWas) {
  const std::string texts[] = {
      "plain",
      "line\n''''''''''''''':@y",    // a line break and a run of apostrophes
      "\nstarts with a line break",  // dropped after an opening '''
      "'''",
      "\"quoted\" and \\ and '",
      "tab\tand\r\nCRLF",
      "\xEF\xBB\xBF"
      "bom and \xC3\xA9",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    toml::table t;
    t.insert("s", text);
    t.insert("a", toml::array{text, 1});
    t.insert("sub", toml::table{{"s", text}});
    const std::string written = toml_document_text(t).value();
    toml::table back;
    // The parse error is caught here so that the failure message can show the text that was
    // written.
    try {
      back = toml::parse(written);
    } catch (const toml::parse_error& e) {
      FAIL() << e.description() << " in\n" << written;
    }
    EXPECT_EQ(back, t) << written;
    // Writing the parsed table again must give the same text, so repeated load and save cycles do
    // not alter a document.
    EXPECT_EQ(toml_document_text(back).value(), written);
  }
}

// A key that toml++ cannot quote so that it reads back (it holds an
// apostrophe) makes no text: a file written from it could not be read.
TEST(TomlDocumentText, RefusesATextThatWouldNotReadBack) {
  toml::table t;
  t.insert("it's", 1);
  const auto written = toml_document_text(t);
  ASSERT_FALSE(written.ok()) << written.value();
  // Just the start of the message is compared; the detail after it may vary.
  EXPECT_TRUE(written.error().starts_with("the TOML text would not read back")) << written.error();
}

}  // namespace
}  // namespace kivo_core::codec
