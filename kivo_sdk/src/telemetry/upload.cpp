/*
 * Turns stored queue files into analytics events, sends them one file per batch, and deletes each
 * file once it is sent. upload_worker repeats a pass of trimming, listing, reading and sending; a
 * failed send ends the pass, and the next one follows after a growing delay. Its pauses go through
 * the UploadWaiter, whose false result ends the worker. Each event's uuid is derived from its
 * content, so a file sent again carries the same ids. With an empty key or a failed configuration,
 * the worker only keeps the queue within its size limit.
 */
#include "kivo_sdk/telemetry/upload.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "kivo_formats/digest/sha256.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/telemetry/store.hpp"

namespace kivo_sdk::telemetry::queue {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

namespace {

constexpr std::string_view kUploadTarget = log_target::kTelemetryQueueTarget;

bool fixed_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // The range is checked before any character is read. After a failure, out may hold part of a
  // number and must not be used.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", 'T' and 'Z' in either
// case; the instant it names.
std::optional<SysClock::time_point> parse_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test stands before the first direct index. The shortest valid text has 20
  // characters: 19 for date and time and one for Z.
  if (!fixed_digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !fixed_digits(s, 5, 2, month) || s[7] != '-' ||
      !fixed_digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !fixed_digits(s, 11, 2, hour) || s[13] != ':' ||
      !fixed_digits(s, 14, 2, minute) || s[16] != ':' || !fixed_digits(s, 17, 2, second))
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects dates that are not in the calendar, such as February 30. A leap second, written
  // as 60, is refused as well.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    // The first digit counts hundreds of millions of nanoseconds: ".25" gives 200,000,000 +
    // 50,000,000. After nine digits the scale is 0, so further digits are accepted but add
    // nothing.
    std::int64_t scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = 0, om = 0;
    if (!fixed_digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !fixed_digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The offset is local time minus UTC and is subtracted below: 08:00+05:30 has an offset of 330
    // minutes and names 02:30 UTC.
    offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text left after the zone makes the whole timestamp invalid.
  if (at != s.size()) return std::nullopt;
  const auto local = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(hour) +
                     std::chrono::minutes(minute) + std::chrono::seconds(second) + std::chrono::nanoseconds(nanos);
  return SysClock::time_point(
      std::chrono::duration_cast<SysClock::duration>(local - std::chrono::minutes(offset_minutes)));
}

bool send_file(const analytics::AnalyticsClient& client, const std::vector<CaptureEvent>& records,
               const std::atomic<bool>* cancel) {
  std::vector<analytics::AnalyticsEvent> events;
  events.reserve(records.size());
  for (const CaptureEvent& record : records) events.push_back(to_analytics_event(record));
  auto sent = client.send_batch(events, false, cancel);
  if (!sent) KIVO_DEBUG(kUploadTarget, "Telemetry: failed to send batch: {}", sent.error());
  return sent.ok();
}

void enforce_limit(const fs::path& dir) {
  auto limited = store::enforce_size_limit(dir);
  if (!limited) KIVO_DEBUG(kUploadTarget, "Telemetry: failed to enforce size limit: {}", limited.error().text());
}

// Events are still written to disk when nothing is uploaded, so the queue has to be trimmed until
// the waiter is cancelled.
void idle_loop(const fs::path& dir, UploadWaiter& waiter) {
  while (waiter.wait(kPassInterval)) enforce_limit(dir);
}

}  // namespace

// The same record gives the same uuid on every attempt, so a batch that is sent twice can be
// recognised. Any change to the encoding of records changes the ids.
std::string event_uuid(const CaptureEvent& record) {
  // Each text as its u64 little-endian length and its bytes: the record's own
  // binary form, without the list's count before it.
  const std::string encoded = encode_capture_events({record});
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded.data()) + 8;
  kivo_formats::digest::Sha256Digest d = kivo_formats::digest::sha256({bytes, encoded.size() - 8});
  // The upper half of byte 6 becomes the UUID version, 8: 0x3C turns into 0x8C. The top two bits
  // of byte 8 become the variant, binary 10: 0xF1 turns into 0xB1.
  d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x80);
  d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digits. Only the first 16 bytes
    // of the digest are used.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0x0F];
  }
  return out;
}

analytics::AnalyticsEvent to_analytics_event(const CaptureEvent& record) {
  return to_analytics_event(record, SysClock::now());
}

analytics::AnalyticsEvent to_analytics_event(const CaptureEvent& record, SysClock::time_point now) {
  analytics::AnalyticsEvent out;
  out.event = record.event;
  out.distinct_id = record.distinct_id;
  nlohmann::json properties = nlohmann::json::parse(record.properties, nullptr, false);
  // Properties that are not a JSON object are left out, and the event still goes out without them.
  if (!properties.is_discarded() && properties.is_object()) out.properties = std::move(properties);
  // A timestamp that cannot be parsed, or lies more than one second ahead, is not passed on: at
  // 12:00:00, 12:00:01 is kept and 12:00:02 is not.
  if (const auto t = parse_rfc3339(record.timestamp); t && *t <= now + std::chrono::seconds(1))
    out.timestamp = rfc3339_utc(*t);
  out.uuid = event_uuid(record);
  return out;
}

// True means the full time passed, false that the waiter was cancelled. The flag is tested before
// sleeping, so a cancel that came earlier returns at once.
bool CancellableWaiter::wait(std::chrono::milliseconds duration) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, duration, [&] { return cancelled_.load(); });
  return !cancelled_.load();
}

void CancellableWaiter::cancel() {
  {
    std::lock_guard lock(m_);
    // Set under the mutex, or a waiter that has just tested the flag and is about to sleep could
    // miss the notification.
    cancelled_.store(true);
  }
  cv_.notify_all();
}

void upload_worker(const UploadSettings& settings, std::shared_ptr<http::HttpClient> http, UploadWaiter& waiter) {
  if (settings.key_is_empty) return idle_loop(settings.dir, waiter);
  std::optional<std::string_view> host;
  if (!settings.ingestion_host.empty()) host = settings.ingestion_host;
  auto config = analytics::configure(settings.project_key, host);
  if (!config) {
    KIVO_WARN(kUploadTarget, "Telemetry: failed to build PostHog client: {}, disabling upload", config.error());
    return idle_loop(settings.dir, waiter);
  }
  const analytics::AnalyticsClient client(std::move(config).value(), std::move(http));

  std::chrono::seconds backoff = kInitialBackoff;
  bool run_at_once = true;
  for (;;) {
    if (run_at_once) {
      // The first pass and the one after a backoff skip the interval; the other passes wait for
      // it.
      run_at_once = false;
    } else if (!waiter.wait(kPassInterval)) {
      return;
    }
    // Trimming comes before listing, so the pass does not work through files that are about to be
    // dropped.
    enforce_limit(settings.dir);
    auto files = store::list_queue_files(settings.dir);
    if (!files) continue;
    bool failed = false;
    for (const fs::path& file : files.value()) {
      auto records = store::read_queue_file(file);
      std::error_code ignored;
      if (!records) {
        KIVO_DEBUG(kUploadTarget, "Telemetry: failed to read queue file {}: {}", file.string(), records.error().text());
        // A file that cannot be read or decoded is deleted, as it would otherwise turn up again in
        // each later pass.
        fs::remove(file, ignored);
        continue;
      }
      if (!send_file(client, records.value(), waiter.cancel_flag())) {
        failed = true;
        // This file and those after it stay on disk for the next pass; the ones already sent are
        // gone.
        break;
      }
      fs::remove(file, ignored);
    }
    if (!failed) {
      backoff = kInitialBackoff;
      continue;
    }
    if (!waiter.wait(backoff)) return;
    // The delay doubles with each failed pass up to kMaxBackoff, and a pass without a failed send
    // sets it back to the initial value.
    backoff = std::min(backoff * 2, kMaxBackoff);
    run_at_once = true;
  }
}

}  // namespace kivo_sdk::telemetry::queue
