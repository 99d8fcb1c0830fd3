/*
 * Builds the slash-separated Zenoh keys of a device and parses such keys back into their parts.
 * The builders share one helper that joins the root, the device's name reduced to a single
 * segment, and a suffix; the parsers split on '/' and insist on an exact number of parts. Two
 * further helpers look up a selector parameter and recognise a locator on the default UDP port.
 * Nothing here keeps state.
 */
#include "kivo_client/zenoh/keys.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace kivo_client {

namespace {

bool key_safe(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Length of the UTF-8 sequence at s[i], or 1 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  // 0xC0, 0xC1 and bytes above 0xF4 never begin valid UTF-8, and a stray continuation byte also
  // counts as length 1.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Only the device part is sanitised; the suffix goes in as given, so it may hold further slashes
// or a wildcard.
std::string device_key(std::string_view sn_key, std::string_view rest) {
  return fmt::format("{}/{}/{}", zenoh_keys::kRoot, key_segment(sn_key), rest);
}

// The parts point into the text, which must outlive them. Empty parts are kept: "a//b" gives
// three, and empty text gives one.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Decimal digits after an optional "+", within the range of T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // from_chars accepts no plus sign, so one is removed here; "+7" gives 7, while "+" and "++7" are
  // rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string replace_dots_with_underscores(std::string_view sn) {
  std::string out(sn);
  for (auto& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

// Writes one underscore per unsafe character, not per byte, so "a.é" becomes "a__". Different
// inputs can share a segment: "a.b" and "a/b" both give "a_b".
std::string key_segment(std::string_view sn) {
  std::string out;
  out.reserve(sn.size());
  for (std::size_t i = 0; i < sn.size();) {
    const auto c = static_cast<unsigned char>(sn[i]);
    if (key_safe(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      out.push_back('_');
      i += utf8_length(sn, i);
    }
  }
  return out;
}

namespace zenoh_keys {

std::string resource(std::string_view sn_key, std::string_view path) {
  const auto first = path.find_first_not_of('/');
  return device_key(sn_key, first == std::string_view::npos ? std::string_view{} : path.substr(first));
}
std::string alive(std::string_view sn_key) { return device_key(sn_key, "@alive"); }
std::string status(std::string_view sn_key) { return device_key(sn_key, "@status"); }
std::string node_wildcard(std::string_view sn_key) { return device_key(sn_key, "@node/*"); }
std::string node(std::string_view sn_key, std::uint32_t node_id) {
  return device_key(sn_key, fmt::format("@node/{}", node_id));
}
std::string time_sync(std::string_view sn_key) { return device_key(sn_key, "@time_sync"); }
std::string capability(std::string_view sn_key) { return device_key(sn_key, "@capability"); }

std::string capability_selector(std::string_view sn_key, std::string_view parameters) {
  return fmt::format("{}?{}", capability(sn_key), parameters);
}
std::string capability_page_selector(std::string_view sn_key, std::string_view kind, std::uint8_t index) {
  return fmt::format("{}?kind={}&index={}", capability(sn_key), kind, index);
}

// Returns the segment as it stands in the key; the replaced characters cannot be recovered from
// it.
std::optional<std::string> parse_alive_key(std::string_view key) {
  const auto parts = split(key, '/');
  if (parts.size() != 3 || parts[0] != kRoot || parts[2] != "@alive") return std::nullopt;
  return std::string(parts[1]);
}

std::optional<std::uint32_t> parse_node_id(std::string_view key) {
  const auto parts = split(key, '/');
  if (parts.size() != 4 || parts[0] != kRoot || parts[2] != "@node") return std::nullopt;
  return parse_unsigned<std::uint32_t>(parts[3]);
}

}  // namespace zenoh_keys

// The first match wins and pieces without '=' are skipped. Only the first '=' separates, so
// "a=b=c" gives "b=c" for "a".
std::optional<std::string> selector_param(std::string_view parameters, std::string_view name) {
  for (const auto piece : split(parameters, '&')) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
  }
  return std::nullopt;
}

bool is_default_udp_endpoint(std::optional<std::string_view> locator) {
  if (!locator) return false;
  std::string_view rest = *locator;
  if (rest.starts_with("udp/")) rest.remove_prefix(4);
  else if (rest.find('/') != std::string_view::npos) return false;
  // Searching from the right keeps the colons of an IPv6 host out of the port.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto port = parse_unsigned<std::uint16_t>(rest.substr(colon + 1));
  return port == std::uint16_t{7447};
}

}  // namespace kivo_client
