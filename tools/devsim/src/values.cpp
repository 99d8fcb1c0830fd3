/*
 * Turns schema IDs, counters and timestamps into payload bytes, and reads some of them back.
 * record_message fills a record of the schema's type with a counter, a timestamp and ramp data;
 * when that yields nothing it falls back to counter_message, a varint counter followed by a byte
 * ramp. message_counter and counter_pattern_intact decode that fallback form, so these three must
 * change together. restamp_message swaps the two leading varints of bytes encoded earlier, and
 * device_log_message lays out a log record byte by byte. No state is kept between calls.
 */
#include "kivo_devsim/values.hpp"

#include <type_traits>

#include "kivo_core/codec/by_schema.hpp"
#include "kivo_core/codec/json.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/codec/rzcobs.hpp"
#include "kivo_core/schema_id.hpp"

namespace kivo_devsim {

namespace sc = kivo_core::schemas;
namespace codec = kivo_core::codec;

kivo::Result<std::vector<std::uint8_t>, std::string> encode_json_value(std::uint16_t schema_id, DataFormat format,
                                                                       std::string_view json_text) {
  using Kind = codec::SchemaCodecError::Kind;
  // The codec does the parsing; what remains here is turning its error kinds into text a user can
  // act on. Kinds other than NoType and Decode pass their own text through unchanged.
  auto bytes = codec::json_text_to_bytes(schema_id, format, json_text);
  if (bytes) return std::move(bytes).value();
  const auto& e = bytes.error();
  if (e.kind == Kind::NoType) return kivo::err(std::string("schema ID has no payload type; give value_hex instead"));
  if (e.kind == Kind::Decode) {
    return kivo::err("not a " + std::string(kivo_core::schema_type_name(schema_id)) + ": " + e.text);
  }
  return kivo::err(e.text);
}

std::vector<std::uint8_t> default_value(std::uint16_t schema_id, DataFormat format) {
  // A failed encoding becomes an empty vector, so a caller cannot tell it from a default that
  // encodes to no bytes.
  auto bytes = codec::default_value_bytes(schema_id, format);
  return bytes ? std::move(bytes).value() : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> counter_message(std::uint32_t counter, std::size_t size) {
  std::vector<std::uint8_t> out = codec::encode_postcard(counter);
  // The ramp starts from the counter's low byte after the varint. Counter 300 with size 5 gives AC
  // 02, then 2C 2D 2E, because 300 & 0xFF is 0x2C. A size below the varint's length does not cut
  // it: the counter stays whole and the result is longer than asked.
  const std::size_t head = out.size();
  for (std::size_t i = head; i < size; ++i) out.push_back(static_cast<std::uint8_t>((counter + (i - head)) & 0xFF));
  return out;
}

std::optional<std::uint32_t> message_counter(std::span<const std::uint8_t> message) {
  codec::postcard_detail::Reader r{message.data(), message.data() + message.size()};
  std::uint32_t v = 0;
  if (!codec::postcard_detail::read_varint(r, v)) return std::nullopt;
  return v;
}

bool counter_pattern_intact(std::span<const std::uint8_t> message) {
  codec::postcard_detail::Reader r{message.data(), message.data() + message.size()};
  std::uint32_t v = 0;
  if (!codec::postcard_detail::read_varint(r, v)) return false;
  // What the reader consumed is the varint's length, which is where counter_message began its
  // ramp. A message with nothing after the varint therefore passes, while an empty one has already
  // failed in read_varint.
  const std::size_t head = message.size() - r.remaining();
  for (std::size_t i = head; i < message.size(); ++i) {
    if (message[i] != static_cast<std::uint8_t>((v + (i - head)) & 0xFF)) return false;
  }
  return true;
}

namespace {

template <class T>
void stamp_record(T& rec, std::uint32_t counter, std::uint64_t timestamp_us) {
  // Visits the record's fields and picks the branch by field type at compile time. A FrameHeader
  // takes both values whatever its field name; a plain u32 takes the counter if it is called
  // "seq". Records with neither stay as they were.
  sc::RecordTraits<T>::visit(rec, [&](const sc::FieldInfo& f, auto& m) {
    using M = std::decay_t<decltype(m)>;
    if constexpr (std::is_same_v<M, sc::FrameHeader>) {
      m.seq = counter;
      m.timestamp_us = timestamp_us;
    } else if constexpr (std::is_same_v<M, sc::u32>) {
      if (f.name == "seq") m = counter;
    }
  });
}

// Grows the record's `data` vector (numbers only) until the encoding has at
// least min_size bytes: a ramp 1..100 that starts one further each message,
// so the values visibly move.
template <class T>
void fill_record(T& rec, DataFormat format, std::size_t min_size, std::uint32_t counter) {
  sc::RecordTraits<T>::visit(rec, [&](const sc::FieldInfo& f, auto& m) {
    using M = std::decay_t<decltype(m)>;
    if constexpr (sc::IsVec<M>::value) {
      using E = typename sc::IsVec<M>::elem;
      if constexpr (std::is_arithmetic_v<E> && !std::is_same_v<E, bool>) {
        if (f.name != "data") return;
        // Only Postcard is measured before the first round. Otherwise size starts at 0, so a
        // min_size above 0 adds at least one element even if the record is already long enough.
        std::size_t size = format == DataFormat::Postcard ? codec::postcard_size(rec) : 0;
        // Each element adds at least one byte, so this ends.
        while (size < min_size && m.size() < (std::size_t{1} << 20)) {
          // Estimates the elements still needed, then measures again, so the whole record is not
          // re-encoded for each element. With 80 bytes missing and a 4-byte element, 80 / 5 adds
          // 16 at once. The max keeps a small remainder from giving a step of 0, which would loop
          // forever.
          const std::size_t step = std::max<std::size_t>(1, (min_size - size) / (sizeof(E) + 1));
          for (std::size_t i = 0; i < step; ++i) m.push_back(static_cast<E>(((m.size() + counter) % 100) + 1));
          size = format == DataFormat::Postcard ? codec::postcard_size(rec) : codec::encode_json(rec).size();
        }
      }
    }
  });
}

}  // namespace

std::vector<std::uint8_t> record_message(std::uint16_t schema_id, DataFormat format, std::uint32_t counter,
                                         std::uint64_t timestamp_us, std::size_t min_size) {
  std::optional<std::vector<std::uint8_t>> out;
  kivo_core::with_payload_type(schema_id, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (sc::Record<T>) {
      T rec{};
      stamp_record(rec, counter, timestamp_us);
      fill_record(rec, format, min_size, counter);
      // Records asked for as LeBytes are encoded as Postcard instead. If encoding fails, out stays
      // empty and the counter message below takes over.
      auto bytes = codec::encode_by_format(format == DataFormat::LeBytes ? DataFormat::Postcard : format, rec);
      if (bytes) out = std::move(bytes).value();
    }
  });
  if (!out) return counter_message(counter, min_size);
  return std::move(*out);
}

namespace {

// Bytes of the varint at `at`, or 0 when it does not end within ten bytes.
std::size_t varint_length(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The index is absolute but the result is a length: for AC 02 07 it is 2 from position 0 and 1
  // from position 2. Starting at or past the end gives 0.
  for (std::size_t i = at; i < bytes.size() && i < at + 10; ++i) {
    if ((bytes[i] & 0x80) == 0) return i + 1 - at;
  }
  return 0;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 becomes
  // AC 02. The body runs before the test so that 0 still writes one byte.
  do {
    const auto b = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
    out.push_back(v != 0 ? (b | 0x80) : b);
  } while (v != 0);
}

}  // namespace

std::vector<std::uint8_t> restamp_message(std::span<const std::uint8_t> payload, std::uint32_t counter,
                                          std::uint64_t timestamp_us) {
  // Assumes the payload opens with the counter and then the timestamp, both as varints. That
  // cannot be checked from the bytes, so the caller must pass such payloads; if two varints cannot
  // be found, the payload comes back unchanged. The result may differ in length, as going from
  // counter 127 to 128 adds a byte.
  const std::size_t seq_len = varint_length(payload, 0);
  const std::size_t ts_len = seq_len ? varint_length(payload, seq_len) : 0;
  if (ts_len == 0) return {payload.begin(), payload.end()};
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 10);
  put_varint(out, counter);
  put_varint(out, timestamp_us);
  out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(seq_len + ts_len), payload.end());
  return out;
}

std::vector<std::uint8_t> device_log_message(std::uint32_t counter, std::uint64_t timestamp_ms) {
  std::vector<std::uint8_t> frame{0, 0};  // format index 0
  // Little-endian counter after the index, six bytes before encoding: 258 gives 02 01 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
  const auto record = codec::rzcobs_encode(frame);
  std::vector<std::uint8_t> out;
  // Layout is an 8-byte little-endian timestamp, a 2-byte little-endian record length, then the
  // record. The length counts the encoded bytes, so encoding has to come first.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(timestamp_ms >> (8 * i)));
  out.push_back(static_cast<std::uint8_t>(record.size() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(record.size() >> 8));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

}  // namespace kivo_devsim
