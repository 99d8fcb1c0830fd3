/*
 * Parses a written error code into a domain, a code and the first of its components, and finds the
 * fault record for a domain and code. Input is trimmed, may start with "E-" or "e-", and has
 * either three pieces split by dashes or two, with the first two joined. Malformed text gives an
 * empty result, never a partial one.
 */
#include "kivo_sdk/error_codes/error_code.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "kivo_core/text/hex.hpp"
#include "kivo_core/text/trim.hpp"

namespace kivo_sdk::error_codes {
namespace {

using kivo_core::text::hex_digit_value;
using kivo_core::text::trim_unicode_white_space;

// Exactly `digits` hex digits.
std::optional<unsigned> parse_hex(std::string_view s, std::size_t digits) noexcept {
  // The exact length also bounds the value: four digits give at most 0xFFFF, so the narrowing
  // casts in parse_error_code lose nothing.
  if (s.size() != digits) return std::nullopt;
  unsigned v = 0;
  for (const char c : s) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// One to three decimal digits, at most 255.
std::optional<std::uint8_t> parse_component(std::string_view s) noexcept {
  // Three digits keep v at 999 or less, so it cannot overflow before the range check.
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

bool is_ascii(std::string_view s) noexcept {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// "E-01-2/3-0010" gives domain 1, first component 2 and code 0x0010. The short form "0102-0010"
// gives the same result.
std::optional<ErrorCodeParts> parse_error_code(std::string_view text) {
  std::string_view rest = trim_unicode_white_space(text);
  if (rest.starts_with("E-") || rest.starts_with("e-")) rest.remove_prefix(2);

  std::string_view pieces[3];
  std::size_t count = 0;
  while (true) {
    const std::size_t dash = rest.find('-');
    // Has to come before the write below, which would otherwise run past the array.
    if (count == 3) return std::nullopt;  // a fourth piece
    // Without a dash the length is npos, so substr takes all that is left as the last piece.
    pieces[count++] = rest.substr(0, dash);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }

  std::string_view aa, bb, cccc;
  if (count == 3) {
    aa = pieces[0];
    bb = pieces[1];
    cccc = pieces[2];
  } else if (count == 2) {
    // The short form is split by position, two characters each, so it has no room for a list: a
    // slash would leave an empty component, which is rejected. The ASCII test keeps the split from
    // cutting a multi-byte character.
    if (pieces[0].size() != 4 || !is_ascii(pieces[0])) return std::nullopt;
    aa = pieces[0].substr(0, 2);
    bb = pieces[0].substr(2);
    cccc = pieces[1];
  } else {
    return std::nullopt;
  }

  const auto domain = parse_hex(aa, 2);
  const auto code = parse_hex(cccc, 4);
  if (!domain || !code) return std::nullopt;

  // Only the first component is returned, but each one must parse: "2/x" fails as a whole.
  std::optional<std::uint8_t> first;
  while (true) {
    const std::size_t slash = bb.find('/');
    const auto component = parse_component(bb.substr(0, slash));
    if (!component) return std::nullopt;
    if (!first) first = component;
    if (slash == std::string_view::npos) break;
    bb.remove_prefix(slash + 1);
  }

  return ErrorCodeParts{static_cast<std::uint16_t>(*code), static_cast<std::uint8_t>(*domain), *first};
}

const kivo_core::HmsFaultInfo* lookup_error_code(std::uint8_t domain, std::uint16_t code) noexcept {
  switch (domain) {
    case kGloveDomain: return kivo_core::glove_fault_info(code);
    case kHand2JointDomain: return kivo_core::joint_fault_info(code);
    // A well-formed code of another domain parses but has no table here, so callers must expect
    // null.
    default: return nullptr;
  }
}

std::string glove_module_display_name(std::uint8_t module_id) {
  if (const auto* m = kivo_core::glove_module_info(module_id)) return std::string(m->description);
  // A module without a record still gets a usable name: id 200 gives "Module 200".
  return fmt::format("Module {}", module_id);
}

}  // namespace kivo_sdk::error_codes
