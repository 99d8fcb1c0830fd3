// Pieces of the debug form of the SDK's error types: quoted texts, lists and
// the `Name { field: value, ... }` / `Name(value)` frames.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::detail {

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
inline void append_debug(std::string& out, Handedness h) { out += debug_name(h); }
template <class T>
  requires std::is_arithmetic_v<T>
void append_debug(std::string& out, T v) {
  out += fmt::format("{}", v);
}

// Builds `Name`, `Name(value)` or `Name { a: .., b: .. }`.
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
    out_ += '(';
    append_debug(out_, value);
    out_ += ')';
  }
  std::string finish() && {
    if (named_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool named_ = false;
};

}  // namespace kivo_sdk::detail
