/*
 * Converts capture events to and from the bytes of a queue file and formats their timestamps. The
 * layout is a 64-bit little-endian record count, then for each event four texts, each behind its
 * own 64-bit length. The bytes carry no field tags, so the encoder and decoder must keep the same
 * field order. Decoding checks each length before using it and gives back either the full list or
 * an error text.
 */
#include "kivo_sdk/telemetry/capture_event.hpp"

#include <ctime>

#include <fmt/format.h>

#include "kivo_core/text/utf8.hpp"

namespace kivo_sdk::telemetry {

namespace {

// Writes the lowest byte first whatever the machine's own byte order: 258 becomes 02 01 followed
// by six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

struct Cursor {
  std::string_view rest;

  // On short input this returns false and leaves both v and rest as they were.
  bool u64(std::uint64_t& v) {
    if (rest.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(rest[i])} << (8 * i);
    rest.remove_prefix(8);
    return true;
  }
};

kivo::Result<std::string, std::string> read_text(Cursor& c, std::string_view field) {
  std::uint64_t n = 0;
  if (!c.u64(n)) return kivo::err(fmt::format("queue record ends inside the length of {}", field));
  // Compares in 64 bits before the length is narrowed to size_t, so a huge value cannot wrap into
  // a small one.
  if (n > c.rest.size()) return kivo::err(fmt::format("queue record ends inside {}", field));
  const std::string_view text = c.rest.substr(0, static_cast<std::size_t>(n));
  if (!kivo_core::text::valid_utf8(text)) return kivo::err(fmt::format("{} is not valid UTF-8", field));
  c.rest.remove_prefix(text.size());
  return std::string(text);
}

}  // namespace

std::string encode_capture_events(const std::vector<CaptureEvent>& events) {
  // 8 bytes for the count, and 32 for each event's four length prefixes, so the reservation
  // matches the output exactly.
  std::size_t size = 8;
  for (const auto& e : events)
    size += 32 + e.event.size() + e.distinct_id.size() + e.properties.size() + e.timestamp.size();
  std::string out;
  out.reserve(size);
  put_u64(out, events.size());
  for (const auto& e : events) {
    put_text(out, e.event);
    put_text(out, e.distinct_id);
    put_text(out, e.properties);
    put_text(out, e.timestamp);
  }
  return out;
}

kivo::Result<std::vector<CaptureEvent>, std::string> decode_capture_events(std::string_view bytes) {
  Cursor c{bytes};
  std::uint64_t count = 0;
  if (!c.u64(count)) return kivo::err(std::string("queue file ends inside its record count"));
  std::vector<CaptureEvent> events;
  // Every record takes at least 32 bytes: no more can follow than that allows.
  if (count > c.rest.size() / 32) return kivo::err(fmt::format("queue file promises {} records", count));
  // The check above keeps this reservation in proportion to the input: 3200 bytes after the count
  // allow at most 100 records.
  events.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    CaptureEvent e;
    e.event = KIVO_TRY(read_text(c, "event"));
    e.distinct_id = KIVO_TRY(read_text(c, "distinct_id"));
    e.properties = KIVO_TRY(read_text(c, "properties"));
    e.timestamp = KIVO_TRY(read_text(c, "timestamp"));
    events.push_back(std::move(e));
  }
  return events;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t nanos = ns_total % 1'000'000'000;
  // Division rounds towards zero, so times before 1970 need a borrow. At -1 ns, secs is 0 and
  // nanos is -1; this makes them -1 and 999999999, which prints as 23:59:59.999999999 on
  // 1969-12-31.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 500000000 ns gives .500 and
  // 1500000 ns gives .001500.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

}  // namespace kivo_sdk::telemetry
