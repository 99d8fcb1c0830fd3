/*
 * Converts nodes of the YAML tree into typed values, or into a message saying what was found and
 * what was expected. The number and boolean readers first ask typed_scalar whether the node's
 * style and tag allow that kind at all, then check the text themselves. The array and list readers
 * apply a scalar reader to each item and stop at the first error. read_fields walks a mapping and
 * passes the value of each known field to a callback.
 */
#include "kivo_retargeting/yaml/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <locale.h>

namespace kivo_retargeting::yaml {

namespace {

constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

constexpr std::string_view kFloat = "a 64-bit float";
constexpr std::string_view kUnsigned = "a 64-bit unsigned integer";
constexpr std::string_view kBool = "a boolean";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

kivo::Err<std::string> invalid_type(const Node& node, std::string_view expected) {
  return kivo::err(fmt::format("invalid type: {}, expected {}{}", describe(node), expected, node.where()));
}

// For a node of the right form whose text does not parse. The text comes separately because a
// block scalar has been trimmed by then.
kivo::Err<std::string> invalid_value(const Node& node, std::string_view text, std::string_view expected) {
  return kivo::err(fmt::format("invalid value `{}`, expected {}{}", text, expected, node.where()));
}

// The text of a scalar that may hold a value of a typed kind: a plain scalar
// without tag or with the kind's core tag, or a literal block scalar with that
// tag (its line breaks at the end dropped).
Read<std::string_view> typed_scalar(const Node& node, std::string_view core_tag, std::string_view expected) {
  // An empty value is kept out so that it is reported as such. `~` does pass, and the caller then
  // refuses it as an invalid value. The returned view points into the node, which must outlive it.
  if (node.kind == NodeKind::Scalar && node.style == ScalarStyle::Plain && !node.is_empty() &&
      (node.tag.empty() || node.tag == core_tag)) {
    return std::string_view(node.value);
  }
  if (node.kind == NodeKind::Scalar && node.style == ScalarStyle::Literal && node.tag == core_tag) {
    // `!!float |` followed by 0.75 is stored as "0.75\n"; without the trim the number check would
    // fail on the line break.
    std::string_view text = node.value;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
  }
  return invalid_type(node, expected);
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point, so `5.` and `.5` pass while a lone `.` fails.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

// strtod in the C locale, whatever the process's locale is.
double c_locale_strtod(const std::string& text) {
  // Created on the first call and kept for the life of the process. Under a locale with a decimal
  // comma, plain strtod would stop at the point and read 0.2 as 0.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

// Empty and null are tested before the style because both are plain scalars and would otherwise be
// shown as such.
std::string describe(const Node& node) {
  switch (node.kind) {
    case NodeKind::Mapping: return "a mapping";
    case NodeKind::Sequence: return "a sequence";
    case NodeKind::Scalar: break;
  }
  if (node.is_empty()) return "an empty value";
  if (node.is_null()) return "null";
  switch (node.style) {
    case ScalarStyle::Plain: return fmt::format("plain scalar `{}`", node.value);
    case ScalarStyle::SingleQuoted:
    case ScalarStyle::DoubleQuoted: return fmt::format("quoted text \"{}\"", node.value);
    default: return "a block scalar";
  }
}

Read<double> read_f64(const Node& node) {
  auto scalar = typed_scalar(node, kFloatTag, kFloat);
  if (!scalar) return kivo::err(std::move(scalar).error());
  const std::string_view text = scalar.value();
  // The sign is split off only to match the infinities. The number check below gets the whole
  // text, so `+-0.5` is refused for its second sign, and `-.nan` matches nothing.
  std::string_view unsigned_part = text;
  double sign = 1.0;
  if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) {
    sign = unsigned_part[0] == '-' ? -1.0 : 1.0;
    unsigned_part.remove_prefix(1);
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!decimal_number(text)) return invalid_value(node, text, kFloat);
  const double value = c_locale_strtod(std::string(text));
  // A written infinity has already returned, so an infinite result here means overflow, as with
  // 1e400. A number too small for a double is not an error.
  if (std::isinf(value)) {
    return kivo::err(fmt::format("number `{}` overflows a 64-bit float{}", text, node.where()));
  }
  return value;
}

Read<std::uint64_t> read_u64(const Node& node) {
  auto scalar = typed_scalar(node, kIntTag, kUnsigned);
  if (!scalar) return kivo::err(std::move(scalar).error());
  const std::string_view text = scalar.value();
  std::string_view digits = text;
  int base = 10;
  // `0x32`, `0o62` and `0b110010` all give 50. A bare `0x` is too short and `+0x32` does not start
  // with 0, so both fall to the decimal branch and fail on the x.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
    base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
    digits.remove_prefix(2);
  } else {
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    // `010` is refused instead of being read as 10 or as octal 8; `0` alone is fine.
    if (!all_digits || (digits.size() > 1 && digits[0] == '0')) return invalid_value(node, text, kUnsigned);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range) {
    return kivo::err(fmt::format("number `{}` does not fit in 64 bits{}", text, node.where()));
  }
  // from_chars stops at the first character it cannot use, so the end must be compared too: `0b12`
  // would otherwise pass as 1.
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid_value(node, text, kUnsigned);
  return value;
}

// Only these six spellings count; `yes`, `on` and `1` are refused.
Read<bool> read_bool(const Node& node) {
  auto scalar = typed_scalar(node, kBoolTag, kBool);
  if (!scalar) return kivo::err(std::move(scalar).error());
  const std::string_view text = scalar.value();
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return invalid_value(node, text, kBool);
}

// Takes a scalar of whatever style or tag as it is written: `~` gives "~" and an empty value gives
// "".
Read<std::string> read_text(const Node& node) {
  if (node.kind != NodeKind::Scalar) return invalid_type(node, "a text");
  return node.value;
}

Read<std::array<double, 3>> read_triple(const Node& node) {
  if (node.kind != NodeKind::Sequence) return invalid_type(node, "an array of length 3");
  if (node.items.size() != 3) {
    return kivo::err(
        fmt::format("invalid length {}, expected an array of length 3{}", node.items.size(), node.where()));
  }
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = read_f64(*node.items[i]);
    if (!v) return kivo::err(std::move(v).error());
    out[i] = v.value();
  }
  return out;
}

Read<std::vector<std::string>> read_text_list(const Node& node) {
  // A list left out is an empty list, but `~` is not and fails as a wrong type.
  if (node.is_empty()) return std::vector<std::string>{};
  if (node.kind != NodeKind::Sequence) return invalid_type(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(node.items.size());
  for (const NodePtr& item : node.items) {
    auto text = read_text(*item);
    if (!text) return kivo::err(std::move(text).error());
    out.push_back(std::move(text).value());
  }
  return out;
}

// The callback gets the field's position in `fields`, so its cases must follow that order. An
// empty node counts as a mapping without entries: it passes the type check, then fails if a field
// is required. `~` is refused.
Read<kivo::Unit> read_fields(const Node& node, std::string_view description, std::span<const FieldSpec> fields,
                             const std::function<Read<kivo::Unit>(std::size_t, const Node&)>& read_field) {
  if (!node.is_empty() && node.kind != NodeKind::Mapping) return invalid_type(node, description);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : node.entries) {
    if (key->kind != NodeKind::Scalar) return invalid_type(*key, "field identifier");
    std::size_t index = 0;
    while (index < fields.size() && fields[index].name != key->value) ++index;
    // Unknown keys are skipped with their values unread, so a misspelt optional field silently
    // keeps its default.
    if (index == fields.size()) continue;
    // Tested before the callback runs, so a second value never overwrites the first.
    if (seen[index]) return kivo::err(fmt::format("duplicate field `{}`", fields[index].name));
    seen[index] = true;
    auto read = read_field(index, *value);
    if (!read) return read;
  }
  // Several missing fields give one message, for the first in the order of `fields`.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return kivo::err(fmt::format("missing field `{}`", fields[i].name));
  }
  return kivo::Unit{};
}

}  // namespace kivo_retargeting::yaml
