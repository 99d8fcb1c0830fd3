/*
 * Converts between the flash-log structures and their bytes, in both directions, and renders
 * entries as JSON lines. Head, request and frame header use fixed little-endian fields, while an
 * entry's body is postcard: a varint level followed by two length-prefixed texts. Decoders return
 * nullopt on malformed input, so callers choose the error. Each encoder must keep the offsets and
 * field order of its decoder.
 */
#include "kivo_sdk/flashlog/wire.hpp"

#include <nlohmann/json.hpp>

#include "kivo_core/codec/postcard.hpp"

namespace kivo_sdk::flashlog {

namespace {

// The caller must have checked that sizeof(U) bytes exist from at onward. Bytes 0x34 0x12 load as
// 0x1234, whatever the host's byte order.
template <class U>
U load_le(std::span<const std::uint8_t> b, std::size_t at) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(b[at + i]) << (8 * i));
  return v;
}

template <class U>
void store_le(std::uint8_t* out, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_text(std::vector<std::uint8_t>& out, const std::string& s) {
  put_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Quotes and escapes the text. Invalid UTF-8 is replaced, because the default handler would throw
// on a log text with broken bytes.
std::string json_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<FlashLogHead> FlashLogHead::from_le_bytes(std::span<const std::uint8_t> b) {
  // The size must match exactly, which also keeps every load below within bounds.
  if (b.size() != kHeadBytes) return std::nullopt;
  return FlashLogHead{load_le<std::uint32_t>(b, 0), load_le<std::uint32_t>(b, 4), load_le<std::uint32_t>(b, 8),
                      load_le<std::uint64_t>(b, 12)};
}

std::array<std::uint8_t, kHeadBytes> FlashLogHead::to_le_bytes() const {
  std::array<std::uint8_t, kHeadBytes> out{};
  store_le(out.data(), snapshot_id);
  store_le(out.data() + 4, byte_count);
  store_le(out.data() + 8, reserved_a);
  store_le(out.data() + 12, reserved_b);
  return out;
}

std::array<std::uint8_t, kRequestBytes> FlashLogChunkRequest::to_le_bytes() const {
  std::array<std::uint8_t, kRequestBytes> out{};
  store_le(out.data(), snapshot_id);
  store_le(out.data() + 4, offset);
  store_le(out.data() + 8, length);
  return out;
}

std::optional<FlashLogChunkRequest> FlashLogChunkRequest::from_le_bytes(std::span<const std::uint8_t> b) {
  if (b.size() != kRequestBytes) return std::nullopt;
  return FlashLogChunkRequest{load_le<std::uint32_t>(b, 0), load_le<std::uint32_t>(b, 4), load_le<std::uint16_t>(b, 8)};
}

// Three shapes are told apart: a legacy OK with the payload right after the status, a lone status
// byte, and a status followed by the echo and the payload.
std::optional<FlashLogChunkReply> FlashLogChunkReply::parse(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  FlashLogChunkReply r;
  if (b[0] == kStatusLegacyOk) {
    // Mapped to the ordinary OK, so callers handle one success status; the missing echo and the
    // legacy flag still show the difference.
    r.status = kStatusOk;
    r.legacy = true;
    r.payload.assign(b.begin() + 1, b.end());
    return r;
  }
  if (b.size() == 1) {
    // An OK must carry an echo, so alone it is malformed. Other statuses may stand alone, and
    // their meaning is left to the caller.
    if (b[0] == kStatusOk) return std::nullopt;
    r.status = b[0];
    return r;
  }
  // Longer than a status but too short for the whole echo: a truncated reply.
  if (b.size() < 1 + kEchoBytes) return std::nullopt;
  r.status = b[0];
  r.echo = FlashLogChunkRequest::from_le_bytes(b.subspan(1, kEchoBytes));
  r.payload.assign(b.begin() + 1 + kEchoBytes, b.end());
  return r;
}

std::vector<std::uint8_t> encode_full_reply(std::uint8_t status, const FlashLogChunkRequest& echo,
                                            std::span<const std::uint8_t> payload) {
  // Braces make a list holding the one status byte; parentheses would make that many zero bytes.
  std::vector<std::uint8_t> out{status};
  const auto e = echo.to_le_bytes();
  out.insert(out.end(), e.begin(), e.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> encode_legacy_reply(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out{kStatusLegacyOk};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

const char* level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace: return "Trace";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Error: return "Error";
  }
  // Reached only by a value outside the enum; decode() lets none through.
  return "Info";
}

std::optional<LogEntry> LogEntry::decode(std::span<const std::uint8_t> bytes) {
  namespace pd = kivo_core::codec::postcard_detail;
  pd::Reader r{bytes.data(), bytes.data() + bytes.size()};
  std::uint32_t level = 0;
  LogEntry e;
  // The range is checked on the raw number, before the cast could make a LogLevel that no
  // enumerator names.
  if (!pd::read_varint(r, level) || level > static_cast<std::uint32_t>(LogLevel::Error)) return std::nullopt;
  if (!pd::read(r, e.target) || !pd::read(r, e.message)) return std::nullopt;
  e.level = static_cast<LogLevel>(level);
  return e;
}

std::vector<std::uint8_t> LogEntry::encode() const {
  std::vector<std::uint8_t> out;
  put_varint(out, static_cast<std::uint8_t>(level));
  put_text(out, target);
  put_text(out, message);
  return out;
}

// The length field has 16 bits, so the body must be at most 65535 bytes.
std::vector<std::uint8_t> encode_frame(std::uint64_t timestamp_ms, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(kFrameHeaderBytes);
  store_le(out.data(), timestamp_ms);
  store_le(out.data() + 8, static_cast<std::uint16_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Line breaks inside the texts are escaped by json_string, so the final newline is the only one
// and each entry stays on one line.
std::string format_entry_line(std::uint64_t timestamp_ms, const LogEntry& entry) {
  std::string line = "{\"timestamp_ms\":";
  line += std::to_string(timestamp_ms);
  line += ",\"level\":";
  line += json_string(level_name(entry.level));
  line += ",\"target\":";
  line += json_string(entry.target);
  line += ",\"message\":";
  line += json_string(entry.message);
  line += "}\n";
  return line;
}

}  // namespace kivo_sdk::flashlog
