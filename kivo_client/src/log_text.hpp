// Small text forms used in log lines of the native link.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kivo_client {

// An optional value in debug notation: Some("text") / Some(value) / None.
inline std::string debug_option(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// A duration with its unit: "875ms", "3.500123ms", "1.2s", "15µs", "0ns".
inline std::string format_duration(std::chrono::nanoseconds d) {
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t whole = 0, frac = 0, digits = 0;
  const char* unit = "ns";
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000, frac = ns % 1'000'000'000, digits = 9, unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000, frac = ns % 1'000'000, digits = 6, unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000, frac = ns % 1'000, digits = 3, unit = "µs";
  } else {
    whole = ns;
  }
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

// Bytes as a bracketed list of two-digit uppercase hexadecimal values.
inline std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{:02X}", bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace kivo_client
