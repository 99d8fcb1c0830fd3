#include "kivo_sdk/error_codes/error_code.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo_sdk::error_codes {
namespace {

TEST(ParseErrorCodeTest, AcceptedForms) {
  struct Case {
    std::string text;
    ErrorCodeParts parts;
  };
  const std::vector<Case> cases = {
      {"E-11-20-0101", {0x0101, 0x11, 20}},
      {"e-11-20-0101", {0x0101, 0x11, 20}},
      {"11-20-0101", {0x0101, 0x11, 20}},
      {"  E-11-20-0101\t\n", {0x0101, 0x11, 20}},
      {"\u3000\u00a0E-11-20-0101\u2003", {0x0101, 0x11, 20}},  // Unicode white space
      {"E-01-1/2/3-3210", {0x3210, 0x01, 1}},
      {"0120-0101", {0x0101, 0x01, 20}},
      {"e-1a-5-00ff", {0x00FF, 0x1A, 5}},
      {"E-1A-005-00FF", {0x00FF, 0x1A, 5}},
      {"E-02-3-0101", {0x0101, 0x02, 3}},
      {"E-FF-255-FFFF", {0xFFFF, 0xFF, 255}},
      {"E-11-0-0000", {0x0000, 0x11, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_error_code(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.parts);
  }
}

TEST(ParseErrorCodeTest, RefusedForms) {
  const std::vector<std::string> refused = {
      "E-01-1/x-3210",    // a further component that is no number
      "E-01-1//2-3210",   // an empty further component
      "E-01-1/256-3210",  // a further component above 255
      "011-0101",         // two pieces, first not four characters
      "01200-0101",
      "E-E-11-20-0101",  // only one prefix is removed
      "E-1-20-0101",     // one-digit AA
      "E-11-20-101",     // three-digit CCCC
      "E-11-0020-0101",  // four-digit BB
      "E-11--0101",      // empty BB
      "E-11-20-01G1",    "E-11-256-0101", "E-11-20-0101-", "E-11-20", "", "   ", "E-", "0x11-20-0101", "E-11-+2-0101",
      "01\xc3\xa9-0101",  // four bytes, not all ASCII
      "E 11-20-0101",
  };
  for (const auto& text : refused) {
    EXPECT_EQ(parse_error_code(text), std::nullopt) << text;
  }
}

TEST(LookupErrorCodeTest, DomainsPickTheirCatalogue) {
  const auto* glove = lookup_error_code(kGloveDomain, 0x0101);
  const auto* joint = lookup_error_code(kHand2JointDomain, 0x0101);
  ASSERT_NE(glove, nullptr);
  ASSERT_NE(joint, nullptr);
  EXPECT_EQ(glove, kivo_core::glove_fault_info(0x0101));
  EXPECT_EQ(joint, kivo_core::joint_fault_info(0x0101));
  EXPECT_NE(glove->name, joint->name);  // one code, two meanings
  EXPECT_EQ(glove->code, 0x0101);

  // The second-generation hand's codes are domain 0x01; 0x02 has no catalogue.
  const auto parsed = parse_error_code("E-02-3-0101");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(lookup_error_code(parsed->domain, parsed->code), nullptr);
  EXPECT_EQ(lookup_error_code(0x00, 0x0101), nullptr);
  EXPECT_EQ(lookup_error_code(kGloveDomain, 0xEEEE), nullptr);
  EXPECT_EQ(lookup_error_code(kHand2JointDomain, 0xEEEE), nullptr);
  // Every catalogue entry is found under its own domain.
  for (const auto& e : kivo_core::glove_fault_catalogue()) EXPECT_EQ(lookup_error_code(0x11, e.code)->code, e.code);
  for (const auto& e : kivo_core::joint_fault_catalogue()) EXPECT_EQ(lookup_error_code(0x01, e.code)->code, e.code);
}

TEST(GloveModuleDisplayNameTest, DescriptionOrModuleNumber) {
  EXPECT_EQ(glove_module_display_name(30), "Palm IMU");
  EXPECT_EQ(glove_module_display_name(0), "Main board");
  EXPECT_EQ(glove_module_display_name(99), "Module 99");
  EXPECT_EQ(glove_module_display_name(255), "Module 255");
}

}  // namespace
}  // namespace kivo_sdk::error_codes
