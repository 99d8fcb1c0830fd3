// The resynchronising scan of the glove's byte stream: skips to each 0xAA,
// hands 'W' responses and 'U' data frames to the callbacks, skips requests
// echoed on the stream, and steps over bytes that start no frame. It returns
// how many bytes from the front are done with; an incomplete frame at the end
// stays for the next read.
//
// A frame whose bytes fail its CRC (bytes lost or damaged on the line) is
// still handed over, so that a damaged response reaches its request and a
// damaged data frame is counted, but the scan then steps only past its two
// sync bytes and looks for the next frame inside it: the frames that follow
// a cut one are not lost. A header whose frame is still incomplete waits for
// more bytes, unless a whole intact frame already follows it, which shows
// that the frame it starts was cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kivo_hand/frame/tactile_frame.hpp"

namespace kivo_hand {

namespace tactile_scan_detail {

// What the bytes at one 0xAA start.
struct Header {
  enum Kind : std::uint8_t { NeedMore, NoFrame, Frame } kind;
  std::size_t size;  // of the frame; for NoFrame the bytes to step over
};

inline Header header_at(std::span<const std::uint8_t> buf, std::size_t p) {
  const std::size_t left = buf.size() - p;
  if (left < 2) return {Header::NeedMore, 0};
  const std::uint8_t kind = buf[p + 1];
  if (kind != kTactileKindResponse && kind != kTactileKindRequest && kind != kTactileKindData) {
    return {Header::NoFrame, 1};
  }
  if (left < 4) return {Header::NeedMore, 0};
  const std::size_t len = static_cast<std::size_t>(buf[p + 2] | (buf[p + 3] << 8));
  if (kind == kTactileKindData) {
    return len == kTactileDataFrameSize ? Header{Header::Frame, len} : Header{Header::NoFrame, 2};
  }
  const std::size_t min = kind == kTactileKindResponse ? kTactileResponseMinSize : kTactileRequestMinSize;
  const std::size_t max = kind == kTactileKindResponse ? kTactileResponseMaxSize : kTactileRequestMaxSize;
  if (len < min || len > max) return {Header::NoFrame, 2};
  return {Header::Frame, len};
}

// The CRC over the bytes from the length field up to the stored CRC.
inline bool crc_matches(std::span<const std::uint8_t> frame) noexcept {
  const std::size_t n = frame.size();
  if (n < 6) return false;
  const auto stored = static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
  return tactile_crc16(frame.subspan(2, n - 4)) == stored;
}

// Whether a whole frame that passes its CRC starts at or after `from`.
bool intact_frame_from(std::span<const std::uint8_t> buf, std::size_t from);

}  // namespace tactile_scan_detail

template <class OnResponse, class OnData>
std::size_t scan_tactile_stream(std::span<const std::uint8_t> buf, OnResponse&& on_response, OnData&& on_data) {
  using tactile_scan_detail::Header;
  const std::size_t n = buf.size();
  std::size_t p = 0;
  for (;;) {
    while (p < n && buf[p] != kTactileSync) ++p;
    const Header h = tactile_scan_detail::header_at(buf, p < n ? p : n);
    if (h.kind == Header::NeedMore) break;
    if (h.kind == Header::NoFrame) {
      p += h.size;
      continue;
    }
    if (n - p < h.size) {
      // Sync bytes are never frame data: the search for a frame behind this
      // one starts after them.
      if (tactile_scan_detail::intact_frame_from(buf, p + 2)) {
        p += 2;
        continue;
      }
      break;
    }
    const auto frame = buf.subspan(p, h.size);
    const bool intact = tactile_scan_detail::crc_matches(frame);
    const std::uint8_t kind = buf[p + 1];
    if (kind == kTactileKindResponse) {
      on_response(frame);
    } else if (kind == kTactileKindData) {
      on_data(frame);
    }
    p += intact ? h.size : 2;
  }
  return p;
}

}  // namespace kivo_hand
