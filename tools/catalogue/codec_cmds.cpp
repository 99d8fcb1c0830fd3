// kivo-catalogue encode ID FORMAT   one value as JSON text on stdin, written
//                                   in FORMAT on stdout
// kivo-catalogue decode ID FORMAT   one value in FORMAT on stdin, written as
//                                   compact JSON text on stdout
// FORMAT is postcard (lowercase hex on one line) or json (compact JSON text).
// A codec error prints the codec's text on stderr and exits with 1.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "kivo_core/codec/by_schema.hpp"
#include "kivo_core/schema_id.hpp"

namespace kivo_catalogue {
namespace {

namespace codec = kivo_core::codec;
using codec::SchemaTypes;

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Hex digits, whitespace between them ignored; none for an odd count or any
// other character.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    else return std::nullopt;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  if (hi >= 0) return std::nullopt;
  return out;
}

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

int fail(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

void print_line(const std::vector<std::uint8_t>& text) {
  print_line(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// Every catalogue type, the hand-written records too.
int encode(kivo_core::SchemaId id, bool to_postcard, std::string_view input) {
  if (!to_postcard) {
    auto json = codec::json_text_to_bytes(id, codec::DataFormat::Json, input, SchemaTypes::All);
    if (!json) return fail(json.error().text);
    print_line(json.value());
    return 0;
  }
  auto bytes = codec::json_text_to_postcard(id, input, SchemaTypes::All);
  if (!bytes) return fail(bytes.error().text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  for (auto b : bytes.value()) {
    line.push_back(kHex[b >> 4]);
    line.push_back(kHex[b & 0xf]);
  }
  print_line(line);
  return 0;
}

int decode(kivo_core::SchemaId id, bool from_postcard, std::string_view input) {
  if (!from_postcard) return encode(id, false, input);
  auto bytes = parse_hex(input);
  if (!bytes) return fail("input is not hexadecimal bytes");
  auto json = codec::bytes_to_json_text(id, codec::DataFormat::Postcard, *bytes, SchemaTypes::All);
  if (!json) return fail(json.error().text);
  print_line(json.value());
  return 0;
}

}  // namespace

int cmd_codec(std::string_view op, std::string_view id_text, std::string_view format) {
  const auto id = parse_schema_id(id_text);
  if (!id || (format != "postcard" && format != "json")) {
    std::fputs("usage: kivo-catalogue encode|decode ID postcard|json\n", stderr);
    return 2;
  }
  const bool postcard = format == "postcard";
  const std::string input = read_stdin();
  if (kivo_core::schema_qualified_name(*id).empty()) {
    std::fprintf(stderr, "kivo-catalogue: no type has schema id 0x%04x\n", static_cast<unsigned>(*id));
    return 2;
  }
  return op == "encode" ? encode(*id, postcard, input) : decode(*id, postcard, input);
}

}  // namespace kivo_catalogue
