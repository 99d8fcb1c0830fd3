// JSON text reader: syntax, scalars, nesting allowance and error positions.
//
// Positions: an error found while looking at the next byte points just past
// that byte; errors about a value already read (range, type, length, missing
// or duplicate fields) point at where reading stopped, after the closing
// bracket of the container they concern.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kivo_core/codec/json.hpp"
#include "kivo_core/text/utf8.hpp"

namespace kivo_core::codec {
namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Takes an int so that the -1 peek() gives at the end of input can be passed directly; it is no
// digit.
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// A text shown inside an error: quoted, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      out.push_back('}');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// What scan_number found. `kind` tells which of u, i and f holds the value; begin and end mark the
// number's text in the input, so that a float can be converted later, or not at all.
struct JsonReader::Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  const char* begin = nullptr;
  const char* end = nullptr;

  // For a Float, f must already be converted, so the paths that lead here scan with want_value
  // set.
  std::string describe() const {
    switch (kind) {
      case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
      case Kind::Negative: return "integer `" + std::to_string(i) + "`";
      case Kind::Float: break;
    }
    return "floating point `" + float_text(f) + "`";
  }
};

// Keeps pointers into `in`, whose characters must outlive the reader.
JsonReader::JsonReader(std::string_view in) noexcept : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

// Skips whitespace but does not consume the byte it returns. Going through unsigned char gives 0
// to 255, so a 0xff byte cannot be mistaken for the -1 that marks the end.
int JsonReader::peek() noexcept {
  while (p_ != end_ && is_ws(*p_)) ++p_;
  return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
}

// ---- errors -----------------------------------------------------------------

bool JsonReader::error_at(std::string msg, const char* at) {
  // The first error wins: later ones, raised while callers unwind, change neither message nor
  // position. The result is false in either case, so callers can return the call itself.
  if (!failed_) {
    failed_ = true;
    positioned_ = true;
    err_msg_ = std::move(msg);
    err_pos_ = at;
  }
  return false;
}

bool JsonReader::peek_error(std::string msg) { return error_at(std::move(msg), p_ == end_ ? p_ : p_ + 1); }
bool JsonReader::error_here(std::string msg) { return error_at(std::move(msg), p_); }

// Records an error whose position is still open. fix() settles it later, usually once end_seq or
// end_object has moved past the closing bracket.
bool JsonReader::custom(std::string msg) {
  if (!failed_) {
    failed_ = true;
    positioned_ = false;
    err_msg_ = std::move(msg);
  }
  return false;
}

void JsonReader::fix() noexcept {
  if (failed_ && !positioned_) {
    positioned_ = true;
    err_pos_ = p_;
  }
}

bool JsonReader::fail_invalid_length(std::size_t n, const Expect& e) {
  return custom("invalid length " + std::to_string(n) + ", expected " + e.str());
}
bool JsonReader::fail_missing_field(std::string_view key) { return custom("missing field `" + std::string(key) + "`"); }
bool JsonReader::fail_duplicate_field(std::string_view key) {
  return custom("duplicate field `" + std::string(key) + "`");
}

JsonError JsonReader::take_error() {
  fix();
  JsonError e;
  e.message = std::move(err_msg_);
  e.line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q != err_pos_; ++q) {
    if (*q == '\n') {
      ++e.line;
      line_start = q + 1;
    }
  }
  e.column = static_cast<std::size_t>(err_pos_ - line_start);
  return e;
}

// To be called after the outermost value: only whitespace may be left.
bool JsonReader::finish() {
  if (peek() >= 0) return peek_error("trailing characters");
  return true;
}

// ---- literals and numbers ----------------------------------------------------

bool JsonReader::ident(std::string_view rest) {
  // `rest` is the literal without its first letter, which the caller has consumed. A wrong byte is
  // consumed too, so that the error points just past it.
  for (char c : rest) {
    if (p_ == end_) return error_here("EOF while parsing a value");
    if (*p_++ != c) return error_here("expected ident");
  }
  return true;
}

// Needs p_ on a '-' or a digit, since the first byte is read without an end check. With want_value
// false a float's text is only checked for syntax and n.f stays 0; read_f32 and skip_value use
// this.
bool JsonReader::scan_number(Number& n, bool want_value) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) return error_here("EOF while parsing a value");
  const char first = *p_++;
  std::uint64_t mag = 0;
  bool overflow = false;
  bool is_float = false;
  // A zero must stand alone before the point or exponent, so 01 is refused while 0, 0.5 and 0e1
  // pass.
  if (first == '0') {
    if (p_ != end_ && is_digit(*p_)) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    mag = static_cast<std::uint64_t>(first - '0');
    while (p_ != end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (!overflow) {
        // Tests mag * 10 + d against the u64 maximum without computing it. With mag
        // 1844674407370955161, d = 5 gives a limit equal to mag and fits; d = 6 lowers the limit
        // by one and overflows.
        if (mag > (~std::uint64_t{0} - d) / 10) overflow = true;
        else mag = mag * 10 + d;
      }
      // Digits are consumed even after an overflow, because the whole text is then read as a
      // float.
      ++p_;
    }
  } else {
    return error_here("invalid number");
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    is_float = true;
    if (p_ == end_) return peek_error("EOF while parsing a value");
    if (!is_digit(*p_)) return peek_error("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_float = true;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return error_here("EOF while parsing a value");
    if (!is_digit(*p_)) {
      // Steps over the bad byte so that error_here reports the position just past it.
      ++p_;
      return error_here("invalid number");
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  n.begin = start;
  n.end = p_;
  // An integer too large for its type falls through to Float, so 18446744073709551616 becomes a
  // double rather than a syntax error.
  if (!is_float && !overflow) {
    if (!neg) {
      n.kind = Number::Kind::Unsigned;
      n.u = mag;
      return true;
    }
    // -0 is the float -0.0, as is any magnitude below the int64 range.
    if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::Negative;
      // Negates in unsigned arithmetic, where 2^63 is no overflow: it yields the smallest int64,
      // and a magnitude of 5 yields -5.
      n.i = static_cast<std::int64_t>(~mag + 1);
      return true;
    }
  }
  n.kind = Number::Kind::Float;
  return !want_value || convert_double(n);
}

// The binary64 value of a scanned float text; the reader is just past it.
bool JsonReader::convert_double(Number& n) {
  const auto res = std::from_chars(n.begin, n.end, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow (an error) from underflow (zero or a subnormal).
    const std::string copy(n.begin, n.end);
    // from_chars leaves n.f unchanged when out of range, so strtod supplies the value; it needs
    // the terminated copy because the input is a plain view. 1e400 becomes infinity and fails,
    // 1e-400 becomes zero and passes.
    n.f = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(n.f)) return error_here("number out of range");
  } else if (res.ec != std::errc()) {
    return error_here("invalid number");
  }
  return true;
}

bool JsonReader::number_error(const Number& n, const Expect& e) {
  // A float where an integer is due is a wrong type; an integer out of range is a wrong value, as
  // 300 is against a maximum of 255. The position is fixed at once, just past the number.
  if (n.kind == Number::Kind::Float) custom("invalid type: " + n.describe() + ", expected " + e.str());
  else custom("invalid value: " + n.describe() + ", expected " + e.str());
  fix();
  return false;
}

// Describes the value at the input (reading it) and fails with the
// invalid-type error against `e`.
bool JsonReader::invalid_type(const Expect& e) {
  const int c = peek();
  std::string what;
  switch (c) {
    case -1: return peek_error("EOF while parsing a value");
    case 'n':
      ++p_;
      if (!ident("ull")) return false;
      what = "null";
      break;
    case 't':
      ++p_;
      if (!ident("rue")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!ident("alse")) return false;
      what = "boolean `false`";
      break;
    case '"': {
      ++p_;
      std::string s;
      if (!parse_string(s)) return false;
      what = "string " + quoted(s);
      break;
    }
    // Containers are named by their bracket alone and not read, so the error position stays in
    // front of the bracket.
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return peek_error("expected value");
      Number n;
      if (!scan_number(n, true)) return false;
      what = n.describe();
    }
  }
  custom("invalid type: " + what + ", expected " + e.str());
  fix();
  return false;
}

// Accepts only integer notation: 1.0 and 1e2 are floats to scan_number and fail, as does -0, which
// is the float -0.0.
bool JsonReader::read_uint(std::uint64_t max, const Expect& e, std::uint64_t& out) {
  const int c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(e);
  Number n;
  if (!scan_number(n, true)) return false;
  if (n.kind == Number::Kind::Unsigned && n.u <= max) {
    out = n.u;
    return true;
  }
  return number_error(n, e);
}

// `max` must not be negative, since it is cast to unsigned for the comparison with a number
// without a minus sign.
bool JsonReader::read_int(std::int64_t min, std::int64_t max, const Expect& e, std::int64_t& out) {
  const int c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(e);
  Number n;
  if (!scan_number(n, true)) return false;
  if (n.kind == Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.kind == Number::Kind::Negative && n.i >= min) {
    out = n.i;
    return true;
  }
  return number_error(n, e);
}

bool JsonReader::read_f64(double& out) {
  static constexpr Expect kE{Expect::Kind::Text, "f64", 0};
  const int c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(kE);
  Number n;
  if (!scan_number(n, true)) return false;
  switch (n.kind) {
    // Integers above 2^53 may be rounded here, as a double cannot hold each of them.
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Negative: out = static_cast<double>(n.i); break;
    case Number::Kind::Float: out = n.f; break;
  }
  return true;
}

bool JsonReader::read_f32(float& out) {
  static constexpr Expect kE{Expect::Kind::Text, "f32", 0};
  const int c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(kE);
  Number n;
  // Skips the conversion to double, which would round once before the rounding to float.
  if (!scan_number(n, false)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned: out = static_cast<float>(n.u); break;
    case Number::Kind::Negative: out = static_cast<float>(n.i); break;
    case Number::Kind::Float: {
      // Rounded once, straight from the decimal text to binary32. Only
      // beyond the float range is the text read as a double (which tells
      // a number too large for any float type, an error, from one that
      // narrows to infinity or zero).
      const auto res = std::from_chars(n.begin, n.end, out);
      if (res.ec == std::errc()) break;
      if (!convert_double(n)) return false;
      out = static_cast<float>(n.f);
      break;
    }
  }
  return true;
}

bool JsonReader::read_bool(bool& out) {
  static constexpr Expect kE{Expect::Kind::Text, "a boolean", 0};
  const int c = peek();
  if (c == 't') {
    ++p_;
    out = true;
    return ident("rue");
  }
  if (c == 'f') {
    ++p_;
    out = false;
    return ident("alse");
  }
  return invalid_type(kE);
}

// The return value reports errors, is_null the finding. When it is false, nothing but whitespace
// has been consumed and the value is still to be read.
bool JsonReader::read_null(bool& is_null) {
  is_null = peek() == 'n';
  if (!is_null) return true;
  ++p_;
  return ident("ull");
}

// ---- strings ------------------------------------------------------------------

bool JsonReader::read_string(std::string& out) {
  static constexpr Expect kE{Expect::Kind::Text, "a string", 0};
  if (peek() != '"') return invalid_type(kE);
  ++p_;
  return parse_string(out);
}

bool JsonReader::hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) {
    // A truncated escape is reported at the end of the input, not at its first digit.
    p_ = end_;
    return error_here("EOF while parsing a string");
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p_++;
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
    else return error_here("invalid escape");
    out = out * 16 + d;
  }
  return true;
}

// Starts just after the backslash and appends the decoded character as UTF-8.
bool JsonReader::parse_escape(std::string& out) {
  if (p_ == end_) return error_here("EOF while parsing a string");
  switch (*p_++) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return error_here("invalid escape");
  }
  std::uint32_t cp;
  if (!hex4(cp)) return false;
  if (cp >= 0xdc00 && cp <= 0xdfff) return error_here("lone leading surrogate in hex escape");
  if (cp >= 0xd800 && cp <= 0xdbff) {
    if (p_ == end_) return error_here("EOF while parsing a string");
    if (*p_ != '\\' || p_ + 1 == end_ || p_[1] != 'u') {
      ++p_;
      return error_here("unexpected end of hex escape");
    }
    p_ += 2;
    std::uint32_t lo;
    if (!hex4(lo)) return false;
    if (lo < 0xdc00 || lo > 0xdfff) return error_here("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
  }
  text::append_utf8(out, cp);
  return true;
}

// After the opening quote: reads up to and including the closing quote.
bool JsonReader::parse_string(std::string& out) {
  out.clear();
  // Start of the plain bytes not yet copied. They are checked and appended in one piece whenever a
  // quote, backslash or control character ends the run.
  const char* run = p_;
  for (;;) {
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p_;
    }
    if (p_ == end_) return error_here("EOF while parsing a string");
    // Checking run by run is enough: the bytes that end a run are ASCII and cannot occur inside a
    // valid multi-byte sequence.
    if (!valid_utf8(reinterpret_cast<const std::uint8_t*>(run), static_cast<std::size_t>(p_ - run))) {
      return error_here("invalid unicode code point");
    }
    out.append(run, static_cast<std::size_t>(p_ - run));
    const char c = *p_++;
    if (c == '"') return true;
    if (c != '\\') return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (!parse_escape(out)) return false;
    run = p_;
  }
}

// As parse_string, but a text without escapes is returned in place.
bool JsonReader::parse_string_view(std::string_view& out) {
  const char* start = p_;
  const char* q = p_;
  while (q != end_) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++q;
  }
  // The reader moves only if this shortcut succeeds, so the fallback starts again from the same
  // place and raises the exact error for bad text.
  if (q != end_ && *q == '"' &&
      valid_utf8(reinterpret_cast<const std::uint8_t*>(start), static_cast<std::size_t>(q - start))) {
    out = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  if (!parse_string(scratch_)) return false;
  // This view refers to scratch_, so the next string parsed into scratch_ overwrites it.
  out = scratch_;
  return true;
}

// ---- containers -----------------------------------------------------------------

bool JsonReader::enter() {
  // depth_ counts the levels still allowed, downwards. enter() takes one and end_seq, end_object
  // or skip_value gives it back. The bracket must already have been seen by peek().
  if (depth_ == 0) return peek_error("recursion limit exceeded");
  --depth_;
  ++p_;
  return true;
}

// A record may come as an array or an object. Returns the bracket that was opened, which decides
// between next_element and next_key, or 0 after an error.
int JsonReader::begin_record(const Expect& e) {
  const int c = peek();
  if (c == '[' || c == '{') return enter() ? c : 0;
  invalid_type(e);
  return 0;
}

bool JsonReader::begin_seq(const Expect& e) {
  if (peek() == '[') return enter();
  return invalid_type(e);
}

// Returns 1 when an element is due, 0 at the closing bracket and -1 on error. The bracket is left
// for end_seq to consume. `first` must start out true, as it waives the comma before the first
// element.
int JsonReader::next_element(bool& first) {
  int c = peek();
  if (c < 0) return peek_error("EOF while parsing a list"), -1;
  if (c == ']') return 0;
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') return peek_error("expected `,` or `]`"), -1;
  ++p_;
  c = peek();
  if (c == ']') return peek_error("trailing comma"), -1;
  if (c < 0) return peek_error("EOF while parsing a value"), -1;
  return 1;
}

// `ok` tells whether reading the elements went well. The nesting level is given back either way.
bool JsonReader::end_seq(bool ok) {
  ++depth_;
  const int c = peek();
  if (!ok) {
    // Closing the array still moves the position of an error about it.
    if (failed_ && !positioned_) {
      if (c == ']') {
        ++p_;
      } else if (c == ',') {
        // With elements left over, the position moves past the comma and the whitespace after it,
        // to where the next element starts.
        ++p_;
        peek();
      }
      fix();
    }
    return false;
  }
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    // Reached when the caller stops before the bracket: reading two elements of [1,2,3] ends here
    // with "trailing characters".
    return peek_error(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  if (c < 0) return peek_error("EOF while parsing a list");
  return peek_error("trailing characters");
}

// Returns 1, 0 or -1 as next_element does. On 1 the key is read but its colon is not. The key may
// lie in scratch_, so use it before another string is parsed there.
int JsonReader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c < 0) return peek_error("EOF while parsing an object"), -1;
  if (c == '}') return 0;
  if (first) {
    first = false;
  } else if (c == ',') {
    ++p_;
    c = peek();
    if (c == '}') return peek_error("trailing comma"), -1;
    if (c < 0) return peek_error("EOF while parsing a value"), -1;
  } else {
    return peek_error("expected `,` or `}`"), -1;
  }
  if (c != '"') return peek_error("key must be a string"), -1;
  ++p_;
  return parse_string_view(key) ? 1 : -1;
}

bool JsonReader::colon() {
  const int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  return peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool JsonReader::end_object(bool ok) {
  ++depth_;
  const int c = peek();
  if (!ok) {
    if (failed_ && !positioned_) {
      // Unlike end_seq, a comma is not passed: the position moves only over a closing brace.
      if (c == '}') ++p_;
      fix();
    }
    return false;
  }
  // A successful member loop stops only at '}'.
  ++p_;
  return true;
}

// Checks the syntax of a value and discards it, looping over an explicit stack instead of
// recursing. Strings are fully decoded into scratch_, which invalidates a key held there, but
// floats are not converted, so 1e999 is skipped without a range error.
bool JsonReader::skip_value() {
  // Kinds of the containers opened here, innermost last; the allowance
  // bounds their number.
  char open[kNestingAllowance];
  // Counts up the containers opened here, while the member depth_ counts down the levels left;
  // both change together.
  int depth = 0;
  for (;;) {
    // A value is due.
    const int c = peek();
    bool done = true;
    switch (c) {
      case -1: return peek_error("EOF while parsing a value");
      case 'n':
        ++p_;
        if (!ident("ull")) return false;
        break;
      case 't':
        ++p_;
        if (!ident("rue")) return false;
        break;
      case 'f':
        ++p_;
        if (!ident("alse")) return false;
        break;
      case '"':
        ++p_;
        if (!parse_string(scratch_)) return false;
        break;
      case '[':
      case '{': {
        if (!enter()) return false;
        // enter() has to succeed first, as it is what keeps this index within the array.
        open[depth++] = static_cast<char>(c);
        const int d = peek();
        // An empty container is complete at once and goes on to the after-value loop like a
        // scalar.
        if (d == (c == '[' ? ']' : '}')) {
          ++p_;
          ++depth_;
          --depth;
        } else if (c == '{') {
          if (d < 0) return peek_error("EOF while parsing an object");
          if (d != '"') return peek_error("key must be a string");
          ++p_;
          if (!parse_string(scratch_) || !colon()) return false;
          // The key and colon are consumed, so the member's value is due in the next round.
          done = false;
        } else {
          done = false;
        }
        break;
      }
      default: {
        if (c != '-' && !is_digit(c)) return peek_error("expected value");
        Number n;
        if (!scan_number(n, false)) return false;
      }
    }
    if (!done) continue;
    // After a value: close containers, or go on to the next element.
    for (;;) {
      // The outermost value is complete; whatever follows it is left to the caller.
      if (depth == 0) return true;
      const bool array = open[depth - 1] == '[';
      const int d = peek();
      if (d == (array ? ']' : '}')) {
        ++p_;
        ++depth_;
        --depth;
        // A closed container is itself a value of its parent, so the parent is examined next. In
        // [[1]] the 1 leads to two closings in a row.
        continue;
      }
      if (d < 0) return peek_error(array ? "EOF while parsing a list" : "EOF while parsing an object");
      if (d != ',') return peek_error(array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++p_;
      const int e = peek();
      if (e == (array ? ']' : '}')) return peek_error("trailing comma");
      if (e < 0) return peek_error("EOF while parsing a value");
      if (!array) {
        if (e != '"') return peek_error("key must be a string");
        ++p_;
        if (!parse_string(scratch_) || !colon()) return false;
      }
      // The separator, and in an object the next key, are consumed; the outer loop reads the
      // value.
      break;
    }
  }
}

}  // namespace kivo_core::codec
