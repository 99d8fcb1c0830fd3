// The flash-log protocol of the second-generation hand, device side.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "device_impl.hpp"
#include "kivo_core/codec/postcard.hpp"

namespace kivo_devsim {

namespace {

constexpr std::string_view kHead = "flash_log/head";
constexpr std::string_view kRequest = "flash_log/chunk_req";
constexpr std::string_view kChunk = "flash_log/chunk";

// The first byte of a chunk reply. The legacy form starts with 0 instead, so this byte also tells
// a reader whether the echoed request follows it.
constexpr std::uint8_t kOk = 1;
constexpr std::uint8_t kOffsetOutOfRange = 253;
constexpr std::uint8_t kInvalidated = 254;
constexpr std::uint8_t kDeviceError = 255;

// Shifting writes the low byte first whatever the host's byte order: a 16-bit 0x0203 goes out as
// 03 02.
template <class U>
void put_le(std::vector<std::uint8_t>& out, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does no bounds check: the caller must know that `at + sizeof(U)` bytes are there, as flash_set
// does by testing the size first.
template <class U>
U get_le(std::span<const std::uint8_t> b, std::size_t at) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(b[at + i]) << (8 * i));
  return v;
}

// The reply's bytes wrapped as the postcard byte list the resource holds.
std::vector<std::uint8_t> byte_list(const std::vector<std::uint8_t>& bytes) {
  return kivo_core::codec::encode_postcard(bytes);
}

// The echo carries the length that was asked for, not the size of `data`, so a short chunk shows
// only in the reply's own size.
std::vector<std::uint8_t> full_reply(std::uint8_t status, const FlashRequest& echo,
                                     std::span<const std::uint8_t> data = {}) {
  std::vector<std::uint8_t> out{status};
  put_le(out, echo.snapshot_id);
  put_le(out, echo.offset);
  put_le(out, echo.length);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Cuts the request to what the ring holds: offset 90 and length 64 in a ring of 100 bytes give 10
// bytes. The offset test comes first so that the subtraction cannot wrap. The result points into
// the ring and must be used before the ring changes.
std::span<const std::uint8_t> slice(const std::vector<std::uint8_t>& ring, std::uint32_t offset, std::uint16_t length) {
  if (offset >= ring.size()) return {};
  return std::span<const std::uint8_t>(ring).subspan(offset, std::min<std::size_t>(length, ring.size() - offset));
}

struct SampleLine {
  std::uint32_t level;  // 0 Trace .. 4 Error
  std::string_view target;
  std::string_view message;
};

constexpr SampleLine kSampleLines[] = {
    {2, "boot", "firmware 2.8.0 started, reset cause power-on"},
    {1, "bus", "finger bus scan found 25 nodes"},
    {2, "motor", "index/S2 enabled, position mode"},
    {3, "thermal", "thumb/S1 winding at 61.5 C, limiting current"},
    {0, "bus", "heartbeat round trip 412 us"},
    {4, "motor", "ring/S3 encoder fault 0x0203, joint disabled"},
    {2, "power", "supply 24.1 V, 1.32 A"},
    {1, "fingertip", "pinky tactile array calibrated"},
};

}  // namespace

// Each frame is an 8-byte stamp, a 2-byte entry length and the entry, the 10-byte header that
// count_frames steps over. The sample lines repeat when `count` exceeds them, and the index in the
// message keeps the repeats apart.
std::vector<std::uint8_t> sample_flash_ring(std::size_t count) {
  std::vector<std::uint8_t> ring;
  for (std::size_t i = 0; i < count; ++i) {
    const SampleLine& line = kSampleLines[i % std::size(kSampleLines)];
    // Built apart from the ring because its length has to be written before it.
    std::vector<std::uint8_t> entry;
    kivo_core::codec::encode_postcard_append(line.level, entry);
    kivo_core::codec::encode_postcard_append(std::string(line.target), entry);
    kivo_core::codec::encode_postcard_append(fmt::format("{} (#{})", line.message, i), entry);
    put_le(ring, static_cast<std::uint64_t>(1000 + 250 * i));
    put_le(ring, static_cast<std::uint16_t>(entry.size()));
    ring.insert(ring.end(), entry.begin(), entry.end());
  }
  return ring;
}

// Answers a read of the head or of the chunk that the last flash_set asked for; nullopt means the
// path is not served here. The request stays in place, so reading the chunk again repeats it.
// Takes no lock, while the Device methods below hold `mu` around the same state.
std::optional<std::vector<std::uint8_t>> Device::Impl::flash_get(std::string_view path) {
  if (!flash.on) return std::nullopt;
  if (path == kHead) {
    std::vector<std::uint8_t> head;
    put_le(head, flash.snapshot_id);
    put_le(head, static_cast<std::uint32_t>(flash.ring.size()));
    put_le(head, std::uint32_t{0});
    put_le(head, std::uint64_t{0});
    return byte_list(head);
  }
  if (path != kChunk) return std::nullopt;
  // Without a request there is nothing to echo, so the status stands alone.
  if (!flash.request) return byte_list({kDeviceError});
  const FlashRequest req = *flash.request;

  // Only the front rule counts down, and a read that it lets pass is answered normally. With
  // after=2 and count=1, two reads pass, the third gets the rule, and then the next rule starts
  // its own count.
  if (!flash.rules.empty() && flash.rules.front().after > 0) {
    --flash.rules.front().after;
  } else if (!flash.rules.empty()) {
    // A copy, because the pop below may destroy the rule before the switch reads it.
    FlashReplyRule rule = flash.rules.front();
    if (--flash.rules.front().count == 0) flash.rules.pop_front();
    switch (rule.kind) {
      case FlashReply::Foreign: {
        FlashRequest other = req;
        other.offset = req.offset == 0 ? req.length : 0;
        return byte_list(full_reply(kOk, other, slice(flash.ring, other.offset, other.length)));
      }
      // The echo keeps the old id. Later requests with that id fail the snapshot test below until
      // the client uses the new one.
      case FlashReply::Invalidated: ++flash.snapshot_id; return byte_list(full_reply(kInvalidated, req));
      case FlashReply::Legacy: {
        std::vector<std::uint8_t> out{0};
        const auto data = slice(flash.ring, req.offset, req.length);
        out.insert(out.end(), data.begin(), data.end());
        return byte_list(out);
      }
      case FlashReply::Status: return byte_list(full_reply(rule.status, req));
      case FlashReply::ShortStatus: return byte_list({rule.status});
      case FlashReply::Partial:
        return byte_list(
            full_reply(kOk, req, slice(flash.ring, req.offset, static_cast<std::uint16_t>(req.length / 2))));
    }
  }
  // The snapshot is tested before the offset, since an offset means nothing in a ring it was not
  // taken from.
  if (req.snapshot_id != flash.snapshot_id) return byte_list(full_reply(kInvalidated, req));
  // An offset equal to the ring's size is already out of range, so an empty ring gives this for
  // every offset.
  if (req.offset >= flash.ring.size()) return byte_list(full_reply(kOffsetOutOfRange, req));
  const auto data = slice(flash.ring, req.offset, req.length);
  if (flash.legacy) {
    std::vector<std::uint8_t> out{0};
    out.insert(out.end(), data.begin(), data.end());
    return byte_list(out);
  }
  return byte_list(full_reply(kOk, req, data));
}

// True means the path was handled, even when the value is malformed. A value that is not 4+4+2
// bytes drops the earlier request, so the next chunk read reports kDeviceError.
bool Device::Impl::flash_set(std::string_view path, std::span<const std::uint8_t> value) {
  if (!flash.on || path != kRequest) return false;
  if (value.size() == 10) {
    flash.request =
        FlashRequest{get_le<std::uint32_t>(value, 0), get_le<std::uint32_t>(value, 4), get_le<std::uint16_t>(value, 8)};
    flash.requests.push_back(*flash.request);
  } else {
    flash.request.reset();
  }
  return true;
}

void Device::set_flash_log(std::vector<std::uint8_t> ring) {
  std::lock_guard lock(impl_->mu);
  impl_->flash.on = true;
  impl_->flash.ring = std::move(ring);
  // The new id makes requests made against the previous ring come back as kInvalidated. Queued
  // reply rules and the request history are kept.
  ++impl_->flash.snapshot_id;
  impl_->flash.request.reset();
}

void Device::add_flash_reply(const FlashReplyRule& rule) {
  // flash_get decrements the count before it tests for zero, so a rule must enter the queue with
  // at least one use.
  if (rule.count == 0) return;
  std::lock_guard lock(impl_->mu);
  impl_->flash.rules.push_back(rule);
}

void Device::set_flash_legacy(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->flash.legacy = on;
}

std::uint32_t Device::flash_snapshot_id() const {
  std::lock_guard lock(impl_->mu);
  return impl_->flash.snapshot_id;
}

std::vector<FlashRequest> Device::flash_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->flash.requests;
}

}  // namespace kivo_devsim
