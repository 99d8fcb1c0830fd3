/*
 * Checks the conversion of floating-point numbers to text in three styles: plain_number without an
 * exponent, sci_number with a given count of decimals and an exponent, and fixed_number with a
 * given count of decimals. Tables pin the exact strings, including NaN, infinities and negative
 * zero, and a random sweep parses plain text back to the same double.
 */
#include "kivo_core/number_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct TextCase {
  double value;
  const char* text;
};

TEST(NumberText, PlainHasNoExponent) {
  const TextCase cases[] = {
      {1e-7, "0.0000001"},
      {0.0, "0"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {-kInf, "-inf"},
      {kInf, "inf"},
      {1.5, "1.5"},
      {-28.893, "-28.893"},
      {12.5, "12.5"},
      {200.0, "200"},
      {1e20, "100000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1.2345e-12, "-0.0000000000012345"},
      {0.7853981633974483, "0.7853981633974483"},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo_core::plain_number(c.value), c.text) << c.text;
}

TEST(NumberText, PlainFloatUsesItsOwnPrecision) {
  // 0.1f widened to double would print as 0.10000000149011612, so floats need their own shortest
  // digits.
  EXPECT_EQ(kivo_core::plain_number(0.1f), "0.1");
  EXPECT_EQ(kivo_core::plain_number(1e-7f), "0.0000001");
  EXPECT_EQ(kivo_core::plain_number(3e10f), "30000000000");
}

// Random doubles over the whole exponent range read back exactly from their
// plain text.
TEST(NumberText, PlainReadsBackExactly) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(55);
  for (int i = 0; i < 20000; ++i) {
    double v;
    const std::uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
    // Random bits also form infinities and NaN, and NaN would fail the equality below even if
    // parsed correctly.
    if (!std::isfinite(v)) continue;
    const std::string text = kivo_core::plain_number(v);
    ASSERT_EQ(text.find('e'), std::string::npos) << text;
    double back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    ASSERT_EQ(back, v) << text;
  }
}

TEST(NumberText, ScientificTwoDecimals) {
  // 9.999 rounds to 10.00, so the exponent must rise to give 1.00e1. Exponents have no plus sign
  // or padding, unlike the 1.23e+04 of printf.
  const TextCase cases[] = {
      {1.234e-4, "1.23e-4"}, {0.0, "0.00e0"},       {12345.0, "1.23e4"}, {-1.0, "-1.00e0"},
      {9.999, "1.00e1"},     {1e-300, "1.00e-300"}, {kNaN, "NaN"},       {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo_core::sci_number(c.value, 2), c.text) << c.text;
}

TEST(NumberText, FixedDecimals) {
  struct FixedCase {
    double value;
    int decimals;
    const char* text;
  };
  // 2.5 with no decimals is a tie and goes to the even digit, 2. A negative value that rounds to
  // zero keeps its sign.
  const FixedCase cases[] = {
      {0.03, 10, "0.0300000000"},
      {-1e-11, 10, "-0.0000000000"},
      {-1.5707963267948966, 10, "-1.5707963268"},
      {123.456, 10, "123.4560000000"},
      {1.0, 6, "1.000000"},
      {200.0, 6, "200.000000"},
      {2.5, 0, "2"},
      {kNaN, 6, "NaN"},
      {kInf, 6, "inf"},
      {-kInf, 10, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo_core::fixed_number(c.value, c.decimals), c.text) << c.text;
  // The largest double has 309 integer digits; the point and one decimal make 311.
  EXPECT_EQ(kivo_core::fixed_number(std::numeric_limits<double>::max(), 1).size(), 311u);
}

}  // namespace
