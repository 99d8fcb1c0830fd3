// Compact JSON writer and the float text rules it shares with the JSON value
// builder.
#include <charconv>
#include <cmath>
#include <cstring>

#include "kivo_core/codec/json.hpp"

namespace kivo_core::codec {
namespace {

// Lays out the shortest digits of a finite non-zero value. `lo`..`hi` is the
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
  // Shortest round-trip digits, as d[.ddd]e[+-]xx.
  char sci[kMaxFloatText];
  const auto res = std::to_chars(sci, sci + sizeof(sci), std::fabs(v), std::chars_format::scientific);
  char digits[kMaxFloatText];
  int n = 0;
  const char* s = sci;
  for (; s != res.ptr && *s != 'e'; ++s) {
    if (*s != '.') digits[n++] = *s;
  }
  int e = 0;
  bool neg_exp = false;
  for (++s; s != res.ptr; ++s) {
    if (*s == '-') neg_exp = true;
    else if (*s != '+') e = e * 10 + (*s - '0');
  }
  if (neg_exp) e = -e;

  if (e < lo || e > hi) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    o = std::to_chars(o, o + 4, e < 0 ? -e : e).ptr;
  } else if (e >= n - 1) {
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    o += n;
    for (int i = 0; i < e - n + 1; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (e >= 0) {
    std::memcpy(o, digits, static_cast<std::size_t>(e + 1));
    o += e + 1;
    *o++ = '.';
    std::memcpy(o, digits + e + 1, static_cast<std::size_t>(n - e - 1));
    o += n - e - 1;
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -e - 1; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    o += n;
  }
  return static_cast<std::size_t>(o - buf);
}

}  // namespace

std::size_t format_f32(char* buf, float v) noexcept { return format_float(buf, v, -6, 12); }
std::size_t format_f64(char* buf, double v) noexcept { return format_float(buf, v, -5, 15); }

std::string float_text(float v) {
  char buf[kMaxFloatText];
  return std::string(buf, format_f32(buf, v));
}

std::string float_text(double v) {
  char buf[kMaxFloatText];
  return std::string(buf, format_f64(buf, v));
}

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
