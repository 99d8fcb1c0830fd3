/*
 * Writes floating-point numbers as text in plain, scientific or fixed notation. All three first
 * divert NaN and the infinities to fixed words, then let std::to_chars choose the digits, which
 * does not depend on the locale. Plain notation is laid out again from the shortest scientific
 * form.
 */
#include "kivo_core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kivo_core {
namespace {

// "NaN", "inf" or "-inf" for a value that is not finite.
bool non_finite_text(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Lays out the digits and decimal exponent of a shortest scientific text
// ("-1.2345e-07") in plain notation.
std::string plain_from_scientific(std::string_view sci) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  const long exp = std::strtol(std::string(sci.substr(e_at + 1)).c_str(), nullptr, 10);
  const long n = static_cast<long>(digits.size());
  // The three cases by example: 1.5e+03 has digits 15 and gains two zeros, 1500; 1.2345e+02 is
  // split after three digits, 123.45; 1.2345e-07 gets six zeros after the point, 0.00000012345.
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// Kept generic so that a float gets its own shortest digits: 0.1f gives 0.1, where widening to
// double first would give 0.10000000149011612.
template <class F>
std::string plain_of(F v) {
  std::string out;
  if (non_finite_text(v, out)) return out;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return plain_from_scientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

std::string plain_number(double v) { return plain_of(v); }
std::string plain_number(float v) { return plain_of(v); }

std::string sci_number(double v, int decimals) {
  std::string out;
  if (non_finite_text(v, out)) return out;
  // Sign, first digit, point and exponent take up to 8 characters, so decimals must not exceed
  // 504.
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, decimals);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = text.find('e');
  out.assign(text.substr(0, e_at + 1));
  // Rewrites the exponent without plus sign and leading zeros, keeping at least one digit:
  // 1.23e+03 becomes 1.23e3, and e+00 becomes e0.
  std::string_view exp = text.substr(e_at + 1);
  if (exp.front() == '-') out.push_back('-');
  exp.remove_prefix(1);  // the sign
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
  return out;
}

std::string fixed_number(double v, int decimals) {
  std::string out;
  if (non_finite_text(v, out)) return out;
  // The largest double has 309 integer digits.
  out.resize(320 + static_cast<std::size_t>(decimals < 0 ? 0 : decimals));
  const auto r = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
  return out;
}

}  // namespace kivo_core
