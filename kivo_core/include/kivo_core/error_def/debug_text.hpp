// Pieces of the debug form of the error types declared from a .def list:
// quoted texts, lists and the `Name { field: value, ... }` / `Name(a, b)`
// frames. A field's value is written by append_debug: texts quoted, numbers as
// they are, enumerations through their debug_name(), nested errors through
// their debug_string().
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo_core::error_def {

// A text as the debug form shows it: quoted, with quotes, backslashes and
// control characters escaped.
inline void append_debug(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}
inline void append_debug(std::string& out, const std::string& s) { append_debug(out, std::string_view(s)); }
inline void append_debug(std::string& out, const std::filesystem::path& p) { append_debug(out, p.string()); }
inline void append_debug(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    append_debug(out, list[i]);
  }
  out += ']';
}
template <class T>
requires std::is_arithmetic_v<T>
void append_debug(std::string& out, T v) { out += fmt::format("{}", v); }
template <class T>
requires std::is_enum_v<T> && requires(T v) { debug_name(v); }
void append_debug(std::string& out, T v) { out += debug_name(v); }
// An enumeration without a debug name shows its display text.
template <class T>
requires std::is_enum_v<T> &&(!requires(T v) { debug_name(v); }) && requires(T v) { to_string(v); }
void append_debug(std::string& out, T v) { out += to_string(v); }
// An operating-system error: `Os { code: 2, message: "No such file or directory" }`.
inline void append_debug(std::string& out, const std::error_code& ec) {
  out += fmt::format("Os {{ code: {}, message: ", ec.value());
  append_debug(out, ec.message());
  out += " }";
}
template <class T>
requires requires(const T& v) { v.debug_string(); }
void append_debug(std::string& out, const T& v) { out += v.debug_string(); }

// The debug form of one value, e.g. `["A", "B"]` for a list of texts.
template <class T>
std::string debug_text(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// Builds `Name`, `Name(a, b)` or `Name { a: .., b: .. }`; a variant uses either
// named or positional fields.
class DebugWriter {
 public:
  explicit DebugWriter(std::string_view name) : out_(name) {}

  template <class T>
  void field(std::string_view name, const T& value) {
    out_ += named_ ? ", " : " { ";
    named_ = true;
    out_ += name;
    out_ += ": ";
    append_debug(out_, value);
  }
  template <class T>
  void unnamed(const T& value) {
    out_ += positional_ ? ", " : "(";
    positional_ = true;
    append_debug(out_, value);
  }
  std::string finish() && {
    if (named_) out_ += " }";
    if (positional_) out_ += ')';
    return std::move(out_);
  }

 private:
  std::string out_;
  bool named_ = false;
  bool positional_ = false;
};

}  // namespace kivo_core::error_def
