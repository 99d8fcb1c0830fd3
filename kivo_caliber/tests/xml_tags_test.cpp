/*
 * Runs the XML tokenizer over a small document and over broken ones, calling next() until it
 * returns false and only then reading error(), which is empty after a complete pass.
 */
#include "xml_tags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_caliber::xml {
namespace {

// Every byte comes back in a token, and each token is of its kind.
TEST(XmlTags, TokensKeepEveryByte) {
  // Contains '>' inside a comment and a quoted value, where it must not end the token, and "/ >",
  // which still counts as self-closing.
  const std::string text =
      "<?xml version='1.0'?>\n<!-- a > b -->\n<robot name=\"r\">\n  <link name=\"a>b\"/>\n"
      "  <visual name='v' >text</visual>\n  <box size=\"1 2 3\" / >\n</robot>";
  Tokenizer t(text);
  Token tok;
  std::string joined;
  std::vector<std::pair<TokenKind, std::string>> tags;
  while (t.next(tok)) {
    joined += tok.raw;
    if (tok.kind != TokenKind::Text) tags.emplace_back(tok.kind, std::string(tok.name));
  }
  EXPECT_TRUE(t.error().empty()) << t.error();
  EXPECT_EQ(joined, text);
  const std::vector<std::pair<TokenKind, std::string>> expected = {
      {TokenKind::Other, ""},           {TokenKind::Other, ""},       {TokenKind::Start, "robot"},
      {TokenKind::SelfClosing, "link"}, {TokenKind::Start, "visual"}, {TokenKind::End, "visual"},
      {TokenKind::SelfClosing, "box"},  {TokenKind::End, "robot"},
  };
  EXPECT_EQ(tags, expected);
}

TEST(XmlTags, Errors) {
  for (const char* text : {"<robot name=\"r\">\n<link name=\"a", "<!-- open", "<?xml", "< >"}) {
    Tokenizer t(text);
    Token tok;
    while (t.next(tok)) {
    }
    // A failed tokenizer stays stopped: further calls to next() keep returning false.
    EXPECT_FALSE(t.error().empty()) << text;
    EXPECT_FALSE(t.next(tok));
  }
}

}  // namespace
}  // namespace kivo_caliber::xml
