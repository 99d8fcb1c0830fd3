// Compact JSON writer and the float text rules it shares with the JSON value
// builder.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "kivo_core/codec/json.hpp"

namespace kivo_core::codec {
namespace {

// "00".."99": two digits per step while writing a decimal significand.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^0 .. 10^19, every power of ten a u64 holds.
constexpr auto kPow10 = [] {
  std::array<std::uint64_t, 20> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

int digit_count(std::uint64_t s) noexcept {
  const int n = (std::bit_width(s) * 1233) >> 12;  // floor(bits * log10(2))
  return n + (s >= kPow10[n] ? 1 : 0);
}

// Writes the n decimal digits of s at o, most significant first.
void write_digits(char* o, std::uint64_t s, int n) noexcept {
  char* p = o + n;
  while (s >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + (s % 100) * 2, 2);
    s /= 100;
  }
  if (s >= 10) std::memcpy(p - 2, kDigitPairs + s * 2, 2);
  else p[-1] = static_cast<char>('0' + s);
}

// Lays out the shortest digits of v straight into buf. `lo`..`hi` is the
// range of decimal exponents written in plain notation.
template <class F>
std::size_t format_float(char* buf, F v, int lo, int hi) noexcept {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  char* o = buf;
  if (std::signbit(v)) *o++ = '-';
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o - buf) + 3;
  }
  // The shortest digits that read back to v (the closest to v among them,
  // ties to even): v = s * 10^q, s without trailing zeros. This is fmt's
  // Dragonbox, the routine behind its own float output; libfmt exports it for
  // f32 and f64.
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  const std::uint64_t s = dec.significand;
  const int n = digit_count(s);
  const int e = dec.exponent + n - 1;  // exponent of the first digit

  if (e < lo || e > hi) {
    // d[.ddd]e[+-]x: the digits one place on, then the first moved before
    // the point.
    write_digits(o + 1, s, n);
    o[0] = o[1];
    if (n > 1) {
      o[1] = '.';
      o += n + 1;
    } else {
      o += 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    o = std::to_chars(o, o + 4, e < 0 ? -e : e).ptr;
  } else if (e >= n - 1) {
    // Integral: the digits, the zeros up to the point, ".0".
    write_digits(o, s, n);
    o += n;
    std::memset(o, '0', static_cast<std::size_t>(e - n + 1));
    o += e - n + 1;
    std::memcpy(o, ".0", 2);
    o += 2;
  } else if (e >= 0) {
    // The point inside the digits: the integral ones moved one place back.
    write_digits(o + 1, s, n);
    std::memmove(o, o + 1, static_cast<std::size_t>(e + 1));
    o[e + 1] = '.';
    o += n + 1;
  } else {
    // "0.", the zeros after the point, the digits.
    std::memcpy(o, "0.", 2);
    o += 2;
    std::memset(o, '0', static_cast<std::size_t>(-e - 1));
    o += -e - 1;
    write_digits(o, s, n);
    o += n;
  }
  return static_cast<std::size_t>(o - buf);
}

}  // namespace

std::size_t format_f32(char* buf, float v) noexcept { return format_float(buf, v, -6, 12); }
std::size_t format_f64(char* buf, double v) noexcept { return format_float(buf, v, -5, 15); }

void JsonWriter::write_u64(std::uint64_t v) {
  char buf[24];
  out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof(buf), v).ptr - buf));
}

void JsonWriter::write_i64(std::int64_t v) {
  char buf[24];
  out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof(buf), v).ptr - buf));
}

void JsonWriter::write_f32(float v) {
  char buf[kMaxFloatText];
  out_.append(buf, format_f32(buf, v));
}

void JsonWriter::write_f64(double v) {
  char buf[kMaxFloatText];
  out_.append(buf, format_f64(buf, v));
}

void JsonWriter::write_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  const char* run = s.data();
  const char* end = run + s.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out_.append("\\\"", 2); break;
      case '\\': out_.append("\\\\", 2); break;
      case '\b': out_.append("\\b", 2); break;
      case '\t': out_.append("\\t", 2); break;
      case '\n': out_.append("\\n", 2); break;
      case '\f': out_.append("\\f", 2); break;
      case '\r': out_.append("\\r", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out_.append(esc, 6);
      }
    }
  }
  out_.append(run, static_cast<std::size_t>(end - run));
  out_.push_back('"');
}

namespace {

// Formats a whole array: reserves the worst case once (without filling it),
// formats into a stack buffer and appends it whenever another element might
// not fit.
template <class E, class Fmt>
void write_number_seq(std::string& out, const E* p, std::size_t n, std::size_t max_len, Fmt fmt) {
  out.reserve(out.size() + 2 + n * (max_len + 1));
  char buf[1024];
  char* o = buf;
  *o++ = '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<std::size_t>(buf + sizeof(buf) - o) < max_len + 2) {
      out.append(buf, static_cast<std::size_t>(o - buf));
      o = buf;
    }
    if (i != 0) *o++ = ',';
    o += fmt(o, p[i]);
  }
  *o++ = ']';
  out.append(buf, static_cast<std::size_t>(o - buf));
}

}  // namespace

void JsonWriter::write_seq(const float* p, std::size_t n) {
  write_number_seq(out_, p, n, kMaxFloatText, [](char* o, float v) { return format_f32(o, v); });
}

void JsonWriter::write_seq(const double* p, std::size_t n) {
  write_number_seq(out_, p, n, kMaxFloatText, [](char* o, double v) { return format_f64(o, v); });
}

void JsonWriter::write_seq(const std::uint8_t* p, std::size_t n) {
  write_number_seq(out_, p, n, 3, [](char* o, std::uint8_t v) {
    return static_cast<std::size_t>(std::to_chars(o, o + 3, v).ptr - o);
  });
}

}  // namespace kivo_core::codec
