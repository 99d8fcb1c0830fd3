/*
 * Parses JSON5 text by recursive descent into an nlohmann::json tree. One cursor, pos_, is shared
 * by all the parsing methods: value looks at the next character and hands over to object, array,
 * string, number or a bare word, and object and array call value again one level deeper. Each
 * method starts with the cursor on its own first character and leaves it just past what it
 * consumed. The first error ends the parse and travels up through KIVO_TRY, so no partial tree is
 * returned. A Reader is good for one document call, since the cursor is not rewound.
 */
#include "json5.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "kivo_core/text/utf8.hpp"

namespace kivo::zenoh::detail {
namespace {

// The top value has depth 0, so a value at depth 64 still parses and one at 65 is refused. This
// bounds the recursion, and with it the stack that nested input can use.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<nlohmann::json> document() {
    auto v = KIVO_TRY(value(0));
    if (auto e = skip_blank(); !e.empty()) return fail(e);
    if (pos_ != s_.size()) return fail("unexpected text after the value");
    return v;
  }

 private:
  // The offset in the message is the current cursor, which is why several callers move pos_ back
  // to the start of a bad token before they fail.
  Err<Error> fail(std::string_view why) const {
    return make_error("JSON5 syntax error at offset " + std::to_string(pos_) + ": " + std::string(why));
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // The '\0' at the end matches none of the characters callers compare with, so they can test
  // peek() without a separate end check.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  // Skips white space and comments; returns a non-empty text for an unclosed comment.
  std::string skip_blank() {
    while (!at_end()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (s_.substr(pos_, 2) == "//") {
        while (!at_end() && s_[pos_] != '\n') ++pos_;
      } else if (s_.substr(pos_, 2) == "/*") {
        auto end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return "unclosed comment";
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  Result<nlohmann::json> value(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (auto e = skip_blank(); !e.empty()) return fail(e);
    if (at_end()) return fail("a value is missing");
    char c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"' || c == '\'') {
      auto str = KIVO_TRY(string());
      return nlohmann::json(std::move(str));
    }
    if (c == '+' || c == '-' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) return number();
    auto word = identifier();
    if (word == "true") return nlohmann::json(true);
    if (word == "false") return nlohmann::json(false);
    if (word == "null") return nlohmann::json(nullptr);
    if (word.empty()) return fail(std::string("unexpected character '") + c + "'");
    // identifier() has moved past the word; stepping back makes the offset point at its first
    // letter.
    pos_ -= word.size();
    return fail("unknown word '" + std::string(word) + "'");
  }

  static bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
  static bool ident_part(char c) { return ident_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

  // Returns a view into the source text, empty and with the cursor unmoved when no identifier
  // starts here.
  std::string_view identifier() {
    std::size_t start = pos_;
    if (!at_end() && ident_start(s_[pos_])) {
      ++pos_;
      while (!at_end() && ident_part(s_[pos_])) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  Result<nlohmann::json> object(int depth) {
    ++pos_;  // '{'
    nlohmann::json obj = nlohmann::json::object();
    while (true) {
      if (auto e = skip_blank(); !e.empty()) return fail(e);
      // Testing for '}' at the head of each round accepts both "{}" and a trailing comma, as in
      // "{a:1,}". "{,}" still fails, because no key can be read at the comma.
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
      std::string key;
      if (peek() == '"' || peek() == '\'') {
        key = KIVO_TRY(string());
      } else {
        key = std::string(identifier());
        if (key.empty()) return fail("an object key is missing");
      }
      // A repeated key is an error instead of letting the later value win, and it is found before
      // that value is parsed.
      if (obj.contains(key)) return fail("duplicate key '" + key + "'");
      if (auto e = skip_blank(); !e.empty()) return fail(e);
      if (peek() != ':') return fail("':' expected after an object key");
      ++pos_;
      auto v = KIVO_TRY(value(depth + 1));
      obj[key] = std::move(v);
      if (auto e = skip_blank(); !e.empty()) return fail(e);
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != '}') {
        return fail("',' or '}' expected");
      }
    }
  }

  Result<nlohmann::json> array(int depth) {
    ++pos_;  // '['
    nlohmann::json arr = nlohmann::json::array();
    while (true) {
      if (auto e = skip_blank(); !e.empty()) return fail(e);
      if (peek() == ']') {
        ++pos_;
        return arr;
      }
      auto v = KIVO_TRY(value(depth + 1));
      arr.push_back(std::move(v));
      if (auto e = skip_blank(); !e.empty()) return fail(e);
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        return fail("',' or ']' expected");
      }
    }
  }

  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // The cursor must be on the opening quote, which also decides the closing one: the other kind of
  // quote is an ordinary character inside. Bytes outside escapes are copied unchanged.
  Result<std::string> string() {
    const char quote = s_[pos_++];
    std::string out;
    while (true) {
      if (at_end()) return fail("unterminated string");
      char c = s_[pos_++];
      if (c == quote) return out;
      if (c == '\n' || c == '\r') return fail("line break inside a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '0':
          // "\0" followed by a digit would look like an octal escape, so it is refused; alone it
          // adds a NUL byte.
          if (std::isdigit(static_cast<unsigned char>(peek()))) return fail("invalid escape");
          out += '\0';
          break;
        case '\n': break;  // line continuation
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return fail("invalid \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") return fail("unpaired surrogate in \\u escape");
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate in \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("unpaired surrogate in \\u escape");
          }
          kivo_core::text::append_utf8(out, cp);
          break;
        }
        default: return fail(std::string("invalid escape '\\") + e + "'");
      }
    }
  }

  // Integers keep their exact 64-bit value; a decimal point or an exponent makes the number a
  // double, so "1" and "1.0" yield different JSON types. The sign is read first and applied at the
  // end, because the digits are parsed as unsigned.
  Result<nlohmann::json> number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') negative = s_[pos_++] == '-';
    if (s_.substr(pos_, 2) == "0x" || s_.substr(pos_, 2) == "0X") {
      pos_ += 2;
      std::size_t digits = pos_;
      while (!at_end() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(s_.data() + digits, s_.data() + pos_, v, 16);
      // Fails for "0x" without digits and for values over 64 bits.
      if (digits == pos_ || ec != std::errc() || p != s_.data() + pos_) {
        pos_ = start;
        return fail("invalid hexadecimal number");
      }
      return signed_integer(v, negative, start);
    }
    std::size_t int_start = pos_;
    while (!at_end() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    bool integral = true;
    bool any_digit = pos_ > int_start;
    if (peek() == '.') {
      integral = false;
      ++pos_;
      std::size_t frac = pos_;
      while (!at_end() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      // One digit on either side of the point is enough: "5." and ".5" pass, a lone "." does not.
      any_digit = any_digit || pos_ > frac;
    }
    if (!any_digit) {
      pos_ = start;
      return fail("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      std::size_t exp = pos_;
      while (!at_end() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (pos_ == exp) {
        pos_ = start;
        return fail("invalid number");
      }
    }
    // A number must not run into a word: "12abc" is refused as a whole instead of being read as 12
    // with text left over.
    if (ident_part(peek())) {
      pos_ = start;
      return fail("invalid number");
    }
    if (integral) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(s_.data() + int_start, s_.data() + pos_, v, 10);
      if (ec != std::errc() || p != s_.data() + pos_) {
        pos_ = start;
        return fail("number out of range");
      }
      return signed_integer(v, negative, start);
    }
    std::string text(s_.substr(start, pos_ - start));
    if (text.front() == '+') text.erase(0, 1);
    double d = std::strtod(text.c_str(), nullptr);
    // strtod returns infinity for input such as "1e400", which JSON cannot represent.
    if (!std::isfinite(d)) {
      pos_ = start;
      return fail("number out of range");
    }
    return nlohmann::json(d);
  }

  Result<nlohmann::json> signed_integer(std::uint64_t v, bool negative, std::size_t start) {
    if (!negative) return nlohmann::json(v);
    // The magnitude may be one more than INT64_MAX, because the smallest int64 is
    // -9223372036854775808.
    if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) {
      pos_ = start;
      return fail("number out of range");
    }
    // Negating while still unsigned avoids signed overflow: for 2^63, 0 - v is 2^63 again, and the
    // cast gives INT64_MIN.
    return nlohmann::json(v == 0 ? std::int64_t{0} : static_cast<std::int64_t>(0 - v));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<nlohmann::json> parse_json5(std::string_view text) { return Reader(text).document(); }

}  // namespace kivo::zenoh::detail
