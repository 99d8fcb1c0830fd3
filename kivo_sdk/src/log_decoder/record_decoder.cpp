/*
 * Turns one binary log record from a device into readable text. The record is unframed by rzCOBS
 * decoding, its first two bytes select a format from the table, and the format string is then
 * walked from left to right while its parameters take their values from the frame. One FrameReader
 * does this with a single read position and a single output buffer, shared by nested formats, so
 * arguments must be consumed in exactly the order in which they appear. Each step returns an error
 * that ends the decoding, and a partly built message is not returned.
 */
#include "kivo_sdk/log_decoder/record_decoder.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "kivo_core/codec/rzcobs.hpp"
#include "kivo_core/text/utf8.hpp"

namespace kivo_sdk::log_decoder {
namespace {

// The three limits bound recursion, output size and number padding, because indexes, lengths and
// format strings come from input data. Table entries can refer to each other in a circle.
constexpr unsigned kMaxDepth = 16;
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr unsigned kMaxWidth = 64;

struct Failure {
  std::string message;
};
template <class T>
using Step = kivo::Result<T, Failure>;

Failure fail(std::string m) { return Failure{std::move(m)}; }

// One parameter's display hint: [#][0][width][x|X|b|o|a|?].
struct Hint {
  bool alt = false;
  unsigned width = 0;
  char kind = 0;  // 0: plain

  // Rebuilds the hint as a fmt format: alt, width 10 and kind 'x' give "{:#010x}". The kinds 'a'
  // and '?' are left out, as they have no meaning for a number here.
  std::string int_spec() const {
    std::string spec = "{:";
    if (alt) spec += '#';
    if (width != 0) spec += "0" + std::to_string(width);
    if (kind == 'x' || kind == 'X' || kind == 'b' || kind == 'o') spec += kind;
    return spec + "}";
  }
};

// For "#010x" the '#' sets alt, the '0' is skipped, the digits give width 10 and 'x' becomes the
// kind. An empty hint is valid and means plain output.
Step<Hint> parse_hint(std::string_view h) {
  Hint hint;
  std::size_t i = 0;
  if (i < h.size() && h[i] == '#') hint.alt = true, ++i;
  // The zero is not recorded, since int_spec pads with zeros whenever there is a width: "02x" and
  // "2x" give the same result.
  if (i < h.size() && h[i] == '0') ++i;
  while (i < h.size() && h[i] >= '0' && h[i] <= '9') {
    hint.width = hint.width * 10 + static_cast<unsigned>(h[i] - '0');
    // Tested after each digit, so the width can't overflow however many digits follow.
    if (hint.width > kMaxWidth) return kivo::err(fail("display width too large"));
    ++i;
  }
  if (i < h.size()) {
    const char k = h[i++];
    // The kind must be the last character; "xx" is refused.
    if (std::string_view("xXboa?").find(k) == std::string_view::npos || i != h.size())
      return kivo::err(fail(fmt::format("unknown display hint '{}'", h)));
    hint.kind = k;
  }
  return hint;
}

// The parts of a format string, split at its top-level '|' (enum variants).
std::vector<std::string_view> split_variants(std::string_view text) {
  // "A|B{=u8}" gives "A" and "B{=u8}". Empty parts are kept, because the position of a part is the
  // discriminant that selects it: in "A||B", B is number 2.
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      ++i;  // escaped brace
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (c == '|' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Holds a reference to the table and a view of the frame, so both must outlive it. Reading moves
// pos_ forward only.
class FrameReader {
 public:
  FrameReader(const FormatTable& table, std::span<const std::uint8_t> frame) : table_(table), in_(frame) {}

  Step<const FormatEntry*> entry() {
    // An index takes two bytes of the frame. The pointer returned refers to the table's own entry.
    const std::uint16_t index = static_cast<std::uint16_t>(KIVO_TRY(uint(2)));
    auto it = table_.entries.find(index);
    if (it == table_.entries.end()) return kivo::err(fail(fmt::format("unknown format index {}", index)));
    return &it->second;
  }

  // Renders a format (an enum when it has variants) with its arguments.
  Step<kivo::Unit> format(std::string_view text, unsigned depth) {
    // The message itself is at depth 0, so up to 16 nested levels are rendered and the next one
    // fails.
    if (depth > kMaxDepth) return kivo::err(fail("formats nested too deeply"));
    // Only a nested format (a type's) can be an enum; a log message may
    // contain '|' as text.
    const auto variants = depth > 0 ? split_variants(text) : std::vector<std::string_view>{text};
    if (variants.size() > 1) {
      // The discriminant takes one byte for up to 256 variants and two bytes above that, so the
      // number of parts also decides how much of the frame is read.
      const std::uint64_t which = KIVO_TRY(uint(variants.size() > 256 ? 2 : 1));
      if (which >= variants.size()) return kivo::err(fail(fmt::format("enum discriminant {} out of range", which)));
      text = variants[which];
    }
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
        // A doubled brace stands for one literal brace. This test has to come before the one for a
        // parameter, or "{{" would open one.
        KIVO_TRY(emit(std::string_view(&c, 1)));
        i += 2;
      } else if (c == '{') {
        // Ends at the first closing brace, so a parameter can't itself contain braces.
        const std::size_t close = text.find('}', i);
        if (close == std::string_view::npos) return kivo::err(fail("unterminated parameter"));
        KIVO_TRY(parameter(text.substr(i + 1, close - i - 1), depth));
        i = close + 1;
      } else if (c == '}') {
        return kivo::err(fail("unmatched '}'"));
      } else {
        // Copies the plain text up to the next brace in one piece. The current character is no
        // brace here, so at least one character is consumed and the loop moves on.
        const std::size_t next = text.find_first_of("{}", i);
        const std::size_t end = next == std::string_view::npos ? text.size() : next;
        KIVO_TRY(emit(text.substr(i, end - i)));
        i = end;
      }
    }
    return kivo::Unit{};
  }

  bool rest_is_padding() const {
    // Zero bytes left after the last argument are accepted; another value means that format and
    // frame don't match.
    for (std::size_t i = pos_; i < in_.size(); ++i)
      if (in_[i] != 0) return false;
    return true;
  }

  // Moves the message out, so it is called once, after the format has been rendered.
  std::string take_output() { return std::move(out_); }

 private:
  Step<kivo::Unit> emit(std::string_view s) {
    // Text, numbers and nested formats all go through here, which makes the limit hold for the
    // whole message and not just for one argument.
    if (out_.size() + s.size() > kMaxMessage) return kivo::err(fail("message too long"));
    out_.append(s);
    return kivo::Unit{};
  }

  Step<std::span<const std::uint8_t>> take(std::uint64_t n) {
    // pos_ doesn't pass the end of the frame, so the subtraction can't wrap, and a huge n is
    // refused without an addition that could overflow.
    if (n > in_.size() - pos_) return kivo::err(fail("truncated argument"));
    auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

  Step<std::uint64_t> uint(unsigned width) {
    auto bytes = KIVO_TRY(take(width));
    std::uint64_t v = 0;
    // Little-endian: the bytes 34 12 give 0x1234.
    for (unsigned i = width; i-- > 0;) v = (v << 8) | bytes[i];
    return v;
  }

  Step<std::uint64_t> leb128() {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = KIVO_TRY(take(1))[0];
      // Each byte adds 7 bits, lowest first, and its top bit says that more follow: 80 01 gives 0
      // + (1 << 7) = 128. After ten bytes with that bit set the loop gives up.
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return kivo::err(fail("length too long"));
  }

  Step<kivo::Unit> integer(unsigned width, bool is_signed, const Hint& hint) {
    const std::uint64_t raw = KIVO_TRY(uint(width));
    if (hint.kind == 'a' || hint.kind == '?') return emit(fmt::format("{}", raw));
    const std::string spec = hint.int_spec();
    // Only plain output shows a sign. With 'x', 'b' or 'o' the raw bits are printed at their own
    // width, so an i8 of -1 with "x" gives "ff".
    if (is_signed && hint.kind == 0) {
      const unsigned shift = 64 - width * 8;
      // Moves the sign bit to bit 63 and shifts back, which copies it downwards: for an i8 of 0xff
      // the shift is 56 and the result is -1.
      const auto v = static_cast<std::int64_t>(raw << shift) >> shift;
      return emit(fmt::format(fmt::runtime(spec), v));
    }
    return emit(fmt::format(fmt::runtime(spec), raw));
  }

  Step<kivo::Unit> bytes(std::span<const std::uint8_t> b, const Hint& hint) {
    // Written like a byte string literal: the bytes 41 22 0a become b"A\"\x0a".
    if (hint.kind == 'a') {
      std::string s = "b\"";
      for (std::uint8_t c : b) {
        if (c == '"' || c == '\\') s += '\\', s += static_cast<char>(c);
        else if (c >= 0x20 && c < 0x7f) s += static_cast<char>(c);
        else s += fmt::format("\\x{:02x}", c);
      }
      return emit(s + "\"");
    }
    const std::string spec = hint.int_spec();
    std::string s = "[";
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i != 0) s += ", ";
      // The hint applies to each element: 0a 01 with "02x" becomes [0a, 01].
      s += fmt::format(fmt::runtime(spec), b[i]);
      // Checked inside the loop because each byte can grow to dozens of characters; waiting for
      // emit would build the whole oversized string first.
      if (s.size() > kMaxMessage) return kivo::err(fail("message too long"));
    }
    return emit(s + "]");
  }

  Step<kivo::Unit> text(std::string_view s, const Hint& hint) {
    // The '?' form puts the text in quotes and escapes it; the other kinds print it unchanged.
    if (hint.kind == '?') return emit(fmt::format("{:?}", s));
    return emit(s);
  }

  Step<kivo::Unit> parameter(std::string_view p, unsigned depth) {
    while (!p.empty() && p.front() >= '0' && p.front() <= '9') p.remove_prefix(1);  // position: args are in order
    // Splits the rest into type and hint: "=u8:02x" gives "u8" and "02x", ":?" gives no type and
    // "?", and an empty parameter gives neither.
    std::string_view type;
    std::string_view hint_text;
    if (!p.empty() && p.front() == '=') {
      p.remove_prefix(1);
      const std::size_t colon = p.find(':');
      type = p.substr(0, colon);
      if (colon != std::string_view::npos) hint_text = p.substr(colon + 1);
    } else if (!p.empty() && p.front() == ':') {
      hint_text = p.substr(1);
    } else if (!p.empty()) {
      return kivo::err(fail(fmt::format("invalid parameter '{{{}}}'", p)));
    }
    const Hint hint = KIVO_TRY(parse_hint(hint_text));

    struct Int {
      std::string_view name;
      unsigned width;
      bool is_signed;
    };
    // usize and isize are read as 4 bytes, whatever their size on the host.
    static constexpr Int kInts[] = {{"u8", 1, false},    {"u16", 2, false}, {"u32", 4, false}, {"u64", 8, false},
                                    {"i8", 1, true},     {"i16", 2, true},  {"i32", 4, true},  {"i64", 8, true},
                                    {"usize", 4, false}, {"isize", 4, true}};
    for (const auto& i : kInts)
      if (type == i.name) return integer(i.width, i.is_signed, hint);

    if (type.empty() || type == "?") {
      // The frame holds the index of another format here, followed directly by that format's
      // arguments. The same reader continues, so the outer format resumes after them.
      const FormatEntry* nested = KIVO_TRY(entry());
      return format(nested->text, depth + 1);
    }
    if (type == "bool") {
      const std::uint8_t b = KIVO_TRY(take(1))[0];
      if (b > 1) return kivo::err(fail(fmt::format("invalid bool {}", b)));
      return emit(b != 0 ? "true" : "false");
    }
    if (type == "f32") {
      const auto raw = static_cast<std::uint32_t>(KIVO_TRY(uint(4)));
      float f;
      // Copies the bit pattern into the float; a cast would convert the integer's numeric value
      // instead.
      std::memcpy(&f, &raw, sizeof f);
      return emit(fmt::format("{}", f));
    }
    if (type == "f64") {
      const std::uint64_t raw = KIVO_TRY(uint(8));
      double d;
      std::memcpy(&d, &raw, sizeof d);
      return emit(fmt::format("{}", d));
    }
    if (type == "char") {
      const std::uint64_t cp = KIVO_TRY(uint(4));
      // Surrogates and values above 0x10ffff are not characters and have no valid UTF-8 form, so
      // they are refused before the encoding.
      if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return kivo::err(fail(fmt::format("invalid char {}", cp)));
      std::string s;
      kivo_core::text::append_utf8(s, static_cast<char32_t>(cp));
      return emit(s);
    }
    if (type == "str") {
      // The length comes from the frame and counts bytes, not characters; take refuses it when it
      // exceeds what is left.
      const std::uint64_t n = KIVO_TRY(leb128());
      auto b = KIVO_TRY(take(n));
      return text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), hint);
    }
    if (type == "istr") {
      const FormatEntry* s = KIVO_TRY(entry());
      // The frame holds only an index, and the table's text is printed as it stands: braces in it
      // are not parameters.
      return text(s->text, hint);
    }
    if (type == "[u8]") {
      const std::uint64_t n = KIVO_TRY(leb128());
      return bytes(KIVO_TRY(take(n)), hint);
    }
    if (type.starts_with("[u8;") && type.ends_with("]")) {
      // Cuts off "[u8;" and "]": for "[u8; 16]" the 3 characters from position 4 are " 16", and
      // the loop below drops the space. The length is part of the type, so the frame carries no
      // length prefix.
      std::string_view n_text = type.substr(4, type.size() - 5);
      while (!n_text.empty() && n_text.front() == ' ') n_text.remove_prefix(1);
      std::uint64_t n = 0;
      // At most 9 digits, so the sum below can't overflow.
      if (n_text.empty() || n_text.size() > 9) return kivo::err(fail(fmt::format("invalid array type '{}'", type)));
      for (char c : n_text) {
        if (c < '0' || c > '9') return kivo::err(fail(fmt::format("invalid array type '{}'", type)));
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return bytes(KIVO_TRY(take(n)), hint);
    }
    return kivo::err(fail(fmt::format("unknown parameter type '{}'", type)));
  }

  const FormatTable& table_;
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::string out_;
};

DeviceLogDecodeError decode_error_of(std::string message) {
  return DeviceLogDecodeError(DeviceLogDecodeError::Decode{std::move(message)});
}

}  // namespace

kivo::Result<DeviceLogEntry, DeviceLogDecodeError> decode_device_log_frame(const FormatTable& table,
                                                                           std::uint64_t timestamp_ms,
                                                                           std::span<const std::uint8_t> frame) {
  FrameReader reader(table, frame);
  const auto decode_error = [](auto e) { return decode_error_of(std::move(e.message)); };
  // The order is fixed: the index comes first in the frame, then the arguments, and only then can
  // the remaining bytes be judged.
  const auto top = KIVO_TRY(reader.entry().map_err(decode_error));
  KIVO_TRY(reader.format(top->text, 0).map_err(decode_error));
  if (!reader.rest_is_padding()) return kivo::err(decode_error_of("unexpected bytes after the frame"));
  // The level is that of the top format; levels of nested entries are not used.
  return DeviceLogEntry{top->level, reader.take_output(), timestamp_ms};
}

kivo::Result<DeviceLogEntry, DeviceLogDecodeError> decode_device_log_record(const FormatTable& table,
                                                                            std::uint64_t timestamp_ms,
                                                                            std::span<const std::uint8_t> record) {
  // The decoded bytes are owned here and outlive the reader, and the entry returned has its own
  // copy of the text.
  auto frame = kivo_core::codec::rzcobs_decode(record);
  if (!frame) return kivo::err(DeviceLogDecodeError(DeviceLogDecodeError::Framing{}));
  return decode_device_log_frame(table, timestamp_ms, *frame);
}

}  // namespace kivo_sdk::log_decoder
