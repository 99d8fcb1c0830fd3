// A tag tokenizer for XML texts that are rewritten in place: the text is cut
// into tags and the text between them, each kept byte for byte; start and
// self-closing tags also give their element name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo_caliber::xml {

enum class TokenKind { Text, Start, End, SelfClosing, Other };  // Other: declaration, comment, doctype

struct Token {
  TokenKind kind = TokenKind::Text;
  std::string_view raw;   // the bytes as written
  std::string_view name;  // element name of a start, end or self-closing tag
};

// Reads one token after another; after an error next() keeps returning false
// and error() says why.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) noexcept : text_(text) {}
  bool next(Token& out);
  const std::string& error() const noexcept { return error_; }

 private:
  bool fail(std::string message);
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace kivo_caliber::xml
