/*
 * Cuts an XML text into tokens from front to back. Each successful next() takes one token at pos_
 * and moves pos_ past it, so joining the raw parts gives back the text read so far. Tokens are
 * views into the text, which must outlive them. Nesting and matching end tags are not checked.
 */
#include "xml_tags.hpp"

#include <fmt/format.h>

namespace kivo_caliber::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool Tokenizer::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  pos_ = text_.size();
  return false;
}

bool Tokenizer::next(Token& out) {
  if (!error_.empty() || pos_ >= text_.size()) return false;
  const std::size_t start = pos_;
  if (text_[pos_] != '<') {
    const std::size_t lt = text_.find('<', pos_);
    pos_ = lt == std::string_view::npos ? text_.size() : lt;
    out = {TokenKind::Text, text_.substr(start, pos_ - start), {}};
    return true;
  }
  auto until = [&](std::string_view end, std::string_view what) {
    const std::size_t at = text_.find(end, start + 1);
    if (at == std::string_view::npos) return fail(fmt::format("unterminated {} at byte {}", what, start));
    pos_ = at + end.size();
    out = {TokenKind::Other, text_.substr(start, pos_ - start), {}};
    return true;
  };
  const std::string_view rest = text_.substr(start);
  // Tested before the general declaration case, because a comment may contain a closing bracket
  // and would be cut short there.
  if (rest.starts_with("<!--")) return until("-->", "comment");
  if (rest.starts_with("<?")) return until("?>", "declaration");
  if (rest.starts_with("<!")) return until(">", "declaration");
  // A tag: its end is the first '>' outside a quoted attribute value.
  std::size_t i = start + 1;
  char quote = 0;
  for (; i < text_.size(); ++i) {
    const char c = text_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  // A quote that is never closed also ends here, since the brackets after it count as part of the
  // value.
  if (i == text_.size()) return fail(fmt::format("unterminated tag at byte {}", start));
  pos_ = i + 1;
  out.raw = text_.substr(start, pos_ - start);
  const bool end_tag = text_[start + 1] == '/';
  std::size_t n = start + (end_tag ? 2 : 1);
  const std::size_t name_start = n;
  while (n < i && !is_space(text_[n]) && text_[n] != '/' && text_[n] != '>') ++n;
  if (n == name_start) return fail(fmt::format("tag without a name at byte {}", start));
  out.name = text_.substr(name_start, n - name_start);
  if (end_tag) {
    out.kind = TokenKind::End;
  } else {
    std::size_t k = i;
    while (k > n && is_space(text_[k - 1])) --k;
    out.kind = text_[k - 1] == '/' ? TokenKind::SelfClosing : TokenKind::Start;
  }
  return true;
}

}  // namespace kivo_caliber::xml
