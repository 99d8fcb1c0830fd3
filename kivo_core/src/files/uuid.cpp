/*
 * Makes random version 4 UUIDs as text, with or without hyphens. Each thread keeps its own
 * generator, so no lock is needed.
 */
#include "kivo_core/files/uuid.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <random>

#include "kivo_core/text/hex.hpp"

namespace kivo_core {
namespace {

std::mt19937_64 seeded_generator() {
  std::random_device rd;
  // The seed_seq spreads eight draws over the generator's large state, where a single draw would
  // allow far fewer starting states.
  std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
  return std::mt19937_64(seq);
}

std::array<std::uint8_t, 16> random_uuid_bytes() {
  // Seeded again in a forked child, which would otherwise draw the same
  // names as its parent and its siblings.
  thread_local pid_t seeded_in = ::getpid();
  thread_local std::mt19937_64 gen = seeded_generator();
  if (const pid_t now = ::getpid(); now != seeded_in) {
    gen = seeded_generator();
    seeded_in = now;
  }
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t v = gen();
    for (int j = 0; j < 8; ++j) b[i * 8 + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  // These two lines fix 6 of the 128 bits: a byte 6 of 0xab becomes 0x4b, and a byte 8 of 0xff
  // becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

std::string hex(const std::array<std::uint8_t, 16>& b, bool hyphens) {
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) s.push_back('-');
    text::append_hex(s, b[i]);
  }
  return s;
}

}  // namespace

std::string random_uuid_simple() { return hex(random_uuid_bytes(), false); }
std::string random_uuid_hyphenated() { return hex(random_uuid_bytes(), true); }

}  // namespace kivo_core
