// Key expressions: "/"-separated chunks, where a chunk "*" stands for exactly one
// chunk and "**" for any number of chunks (none included). A chunk that starts
// with "@" is verbatim: it is matched only by the same chunk, never by a wildcard,
// so "kivo/SN/**" does not reach "kivo/SN/@capability" while "kivo/*/@alive" does
// reach "kivo/SN/@alive".
#pragma once

#include <string>
#include <string_view>

#include "kivo_zenoh/error.hpp"

namespace kivo::zenoh {

class KeyExpr {
 public:
  // Checks the text and returns it in canonical form ("**/**" becomes "**" and
  // "**/*" becomes "*/**"). Refused: an empty text, empty chunks (leading,
  // trailing or double "/"), the characters "#", "?" and "$", and "*" inside a
  // chunk that is not exactly "*" or "**".
  static Result<KeyExpr> make(std::string_view text);

  const std::string& as_str() const noexcept { return text_; }
  // Whether some key is matched by both expressions.
  bool intersects(const KeyExpr& other) const;

  friend bool operator==(const KeyExpr&, const KeyExpr&) = default;

 private:
  explicit KeyExpr(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace kivo::zenoh
