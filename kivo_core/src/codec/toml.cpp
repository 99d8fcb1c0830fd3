/*
 * Supplies the error texts of the TOML decoder and the checked writing of a TOML document. The
 * failure helpers fill only the message of an Error and return false; the path of keys is kept
 * apart and joined on when the text is asked for. Writing formats a table, parses the result and
 * formats it again, so a caller gets either a text that survives this or an error.
 */
#include "kivo_core/codec/toml.hpp"

#include <sstream>

#include <fmt/format.h>

#include "kivo_core/codec/json.hpp"

namespace kivo_core::codec::toml_detail {
namespace {

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only the quote and the backslash are escaped; control characters and line breaks go into the
    // message as they are.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// How a TOML value is named inside "invalid type" texts.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::string: return "string " + quote_text(n.as_string()->get());
    case toml::node_type::integer: return "integer `" + std::to_string(n.as_integer()->get()) + "`";
    case toml::node_type::floating_point: return "floating point `" + float_text(n.as_floating_point()->get()) + "`";
    case toml::node_type::boolean: return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "string " + quote_text(date_text(n));
    case toml::node_type::none: break;
  }
  return "unit value";
}

}  // namespace

std::string Error::text() const {
  if (keys.empty()) return message;
  // With keys a and b and the message "missing field `x`", this gives "missing field `x` for key
  // `a.b`".
  std::string out = message + " for key `";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out.push_back('.');
    out += keys[i];
  }
  out.push_back('`');
  return out;
}

bool invalid_type(Error& err, const toml::node& n, const Expect& e) {
  err.message = "invalid type: " + describe(n) + ", expected " + e.str();
  return false;
}

bool invalid_int_value(Error& err, std::int64_t v, const Expect& e) {
  err.message = "invalid value: integer `" + std::to_string(v) + "`, expected " + e.str();
  return false;
}

bool invalid_length(Error& err, std::size_t n, const Expect& e) {
  err.message = "invalid length " + std::to_string(n) + ", expected " + e.str();
  return false;
}

bool too_many_elements(Error& err, std::size_t n) {
  err.message = "invalid length " + std::to_string(n) + ", expected fewer elements in array";
  return false;
}

bool missing_field(Error& err, std::string_view key) {
  err.message = "missing field `" + std::string(key) + "`";
  return false;
}

// A node that is no date, time or date-time gives an empty text.
std::string date_text(const toml::node& n) {
  std::ostringstream os;
  if (const auto* d = n.as_date()) os << d->get();
  else if (const auto* t = n.as_time()) os << t->get();
  else if (const auto* dt = n.as_date_time()) os << dt->get();
  return os.str();
}

}  // namespace kivo_core::codec::toml_detail

namespace kivo_core::codec {

namespace {

std::string formatted(const toml::table& table) {
  // With both flags cleared, strings are written in the double-quoted, single-line form, with
  // escapes where needed.
  constexpr auto kFlags = toml::toml_formatter::default_flags &
                          ~(toml::format_flags::allow_literal_strings | toml::format_flags::allow_multi_line_strings);
  std::ostringstream out;
  out << toml::toml_formatter(table, kFlags);
  return std::move(out).str();
}

}  // namespace

kivo::Result<std::string, std::string> toml_document_text(const toml::table& table) {
  std::string text = formatted(table);
  // Read back and written again, the text must come out the same.
  try {
    // Texts are compared rather than tables, so a value that parses but is then written
    // differently is refused too.
    if (formatted(toml::parse(text)) != text)
      return kivo::err(std::string("the TOML text would not read back as written"));
  } catch (const toml::parse_error& e) {
    return kivo::err(fmt::format("the TOML text would not read back: {}", e.description()));
  }
  return text;
}

}  // namespace kivo_core::codec
