// The writer's float texts against a reference built on std::to_chars: the
// shortest scientific digits, re-laid out into the writer's plain and
// exponent forms. Every input must give the very same bytes.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/codec/json.hpp"

namespace kivo_core::codec {
namespace {

// Plain notation for first-digit exponents lo..hi, as in the writer. Built
// in a fixed buffer: the sweeps below run it tens of millions of times.
template <class F>
std::string_view reference_text(F v, int lo, int hi, char (&buf)[64]) {
  char* o = buf;
  auto put = [&](std::string_view s) {
    std::memcpy(o, s.data(), s.size());
    o += s.size();
  };
  auto zeros = [&](int n) {
    for (int i = 0; i < n; ++i) *o++ = '0';
  };
  auto text_so_far = [&] { return std::string_view(buf, static_cast<std::size_t>(o - buf)); };
  if (!std::isfinite(v)) return "null";
  if (std::signbit(v)) put("-");
  if (v == 0) {
    put("0.0");
    return text_so_far();
  }

  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof(sci), std::fabs(v), std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  const std::size_t epos = text.find('e');
  char digit_buf[32];
  int n = 0;
  for (const char c : text.substr(0, epos)) {
    if (c != '.') digit_buf[n++] = c;
  }
  const std::string_view digits(digit_buf, static_cast<std::size_t>(n));
  int e = 0;
  std::from_chars(text.data() + epos + (text[epos + 1] == '+' ? 2 : 1), text.data() + text.size(), e);

  if (e < lo || e > hi) {
    put(digits.substr(0, 1));
    if (n > 1) put(".");
    put(digits.substr(1));
    put(e < 0 ? "e-" : "e+");
    o = std::to_chars(o, buf + sizeof(buf), std::abs(e)).ptr;
  } else if (e >= n - 1) {
    put(digits);
    zeros(e - n + 1);
    put(".0");
  } else if (e >= 0) {
    put(digits.substr(0, static_cast<std::size_t>(e + 1)));
    put(".");
    put(digits.substr(static_cast<std::size_t>(e + 1)));
  } else {
    put("0.");
    zeros(-e - 1);
    put(digits);
  }
  return text_so_far();
}

std::string reference_f32(float v) {
  char buf[64];
  return std::string(reference_text(v, -6, 12, buf));
}
std::string reference_f64(double v) {
  char buf[64];
  return std::string(reference_text(v, -5, 15, buf));
}

// The writer's text and the reference's of one value.
struct Texts {
  std::string_view got;
  std::string_view want;
};

struct Buffers {
  char writer[kMaxFloatText];
  char reference[64];
};

Texts texts(float v, Buffers& b) {
  return {{b.writer, format_f32(b.writer, v)}, reference_text(v, -6, 12, b.reference)};
}
Texts texts(double v, Buffers& b) {
  return {{b.writer, format_f64(b.writer, v)}, reference_text(v, -5, 15, b.reference)};
}

// Compares the writer with the reference over values; names the first few
// that differ by their bits.
template <class F>
void expect_same_texts(const std::vector<F>& values) {
  using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  int reported = 0;
  std::size_t differ = 0;
  Buffers buffers;
  for (const F v : values) {
    const Texts t = texts(v, buffers);
    if (t.got == t.want) continue;
    ++differ;
    if (reported++ < 10) {
      ADD_FAILURE() << std::hex << "bits 0x" << std::bit_cast<Bits>(v) << ": wrote " << t.got << ", reference "
                    << t.want;
    }
  }
  EXPECT_EQ(differ, 0u) << "of " << values.size();
}

// Each value with its two neighbours.
template <class F>
void push_around(std::vector<F>& out, F v) {
  out.push_back(std::nextafter(v, F(0)));
  out.push_back(v);
  out.push_back(std::nextafter(v, std::numeric_limits<F>::infinity()));
}

template <class F>
std::vector<F> edge_values() {
  using L = std::numeric_limits<F>;
  std::vector<F> v = {F(0), -F(0), L::quiet_NaN(), -L::quiet_NaN(), L::signaling_NaN(), L::infinity(), -L::infinity()};
  push_around(v, L::denorm_min());
  push_around(v, L::min());  // around the largest subnormal
  push_around(v, L::max());
  // Powers of ten on both sides of the switches between plain and exponent
  // forms (1e-6 and 1e+12 for f32, 1e-5 and 1e+15 for f64), and beyond.
  for (int k = L::min_exponent10 - 1; k <= L::max_exponent10; ++k) {
    push_around(v, static_cast<F>(std::pow(10.0L, k)));
    if (k < L::max_exponent10) push_around(v, static_cast<F>(9.5L * std::pow(10.0L, k)));
  }
  // Every power of two, normal and subnormal (the shorter rounding interval).
  for (int k = L::min_exponent - L::digits; k < L::max_exponent; ++k) v.push_back(std::ldexp(F(1), k));
  // Integral values up to 2^digits and beyond, where not every integer is
  // representable.
  for (int i = -1000; i <= 100000; ++i) v.push_back(static_cast<F>(i));
  const F top = std::ldexp(F(1), L::digits);
  for (int i = -40; i <= 40; ++i) v.push_back(top + static_cast<F>(i * 2));
  for (int i = 1; i <= 60; ++i) v.push_back(static_cast<F>(std::ldexp(3.0L, i) - 1));
  // Short decimals such as sensor readings, and their negatives.
  for (int i = 0; i <= 20000; ++i) {
    v.push_back(static_cast<F>(i) / F(1000));
    v.push_back(-static_cast<F>(i) / F(100));
  }
  return v;
}

TEST(FloatText, EdgeValuesAsTheReference) {
  expect_same_texts(edge_values<float>());
  expect_same_texts(edge_values<double>());
}

// The reference itself is the writer's documented form.
TEST(FloatText, ReferenceGivesTheDocumentedForms) {
  EXPECT_EQ(reference_f32(1e-6f), "0.000001");
  EXPECT_EQ(reference_f32(1e-7f), "1e-7");
  EXPECT_EQ(reference_f32(1e12f), "1000000000000.0");
  EXPECT_EQ(reference_f32(1e13f), "1e+13");
  EXPECT_EQ(reference_f32(-std::numeric_limits<float>::denorm_min()), "-1e-45");
  EXPECT_EQ(reference_f32(12.375f), "12.375");
  EXPECT_EQ(reference_f64(1.5e-7), "1.5e-7");
  EXPECT_EQ(reference_f64(1e15), "1000000000000000.0");
  EXPECT_EQ(reference_f64(-0.0), "-0.0");
}

// Random bit patterns (every sign, exponent and significand alike) and
// random values in a sensor's range, with a fixed seed.
TEST(FloatText, RandomBitPatternsAsTheReference) {
  std::mt19937_64 rng(0x5eed'f10a7);
  auto fill = [](auto& values, std::size_t n, auto next) {
    values.resize(n);
    for (auto& x : values) x = next();
  };
  std::vector<float> f;
  fill(f, 1u << 23, [&] { return std::bit_cast<float>(static_cast<std::uint32_t>(rng())); });
  expect_same_texts(f);
  std::uniform_real_distribution<float> pressure(0.0f, 40.0f);
  fill(f, 1u << 21, [&] { return pressure(rng); });
  expect_same_texts(f);

  std::vector<double> d;
  fill(d, 1u << 22, [&] { return std::bit_cast<double>(rng()); });
  expect_same_texts(d);
  std::uniform_real_distribution<double> angle(-4.0, 4.0);
  fill(d, 1u << 20, [&] { return angle(rng); });
  expect_same_texts(d);
}

// All 2^32 f32 bit patterns: minutes of CPU even optimised, so run on demand
// (--gtest_also_run_disabled_tests --gtest_filter='*EveryF32*').
TEST(FloatText, DISABLED_EveryF32AsTheReference) {
  std::vector<float> chunk(1u << 24);
  for (std::uint64_t base = 0; base < (1ull << 32); base += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = std::bit_cast<float>(static_cast<std::uint32_t>(base + i));
    expect_same_texts(chunk);
  }
}

}  // namespace
}  // namespace kivo_core::codec
