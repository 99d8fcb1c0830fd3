// The resynchronising scan of the glove's byte stream: skips to each 0xAA,
// hands whole 'W' responses and 'U' data frames to the callbacks, skips
// requests echoed on the stream, and steps over bytes that start no frame.
// It returns how many bytes from the front are done with; an incomplete
// frame at the end stays for the next read. A 0xAA 0x55 pair waits for a
// whole data frame's worth of bytes before it is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kivo_hand/frame/tactile_frame.hpp"

namespace kivo_hand {

template <class OnResponse, class OnData>
std::size_t scan_tactile_stream(std::span<const std::uint8_t> buf, OnResponse&& on_response, OnData&& on_data) {
  const std::size_t n = buf.size();
  std::size_t p = 0;
  for (;;) {
    while (p < n && buf[p] != kTactileSync) ++p;
    if (n - p < 2) break;
    const std::uint8_t kind = buf[p + 1];
    if (kind == kTactileKindResponse || kind == kTactileKindRequest) {
      if (n - p < 4) break;
      const std::size_t len = static_cast<std::size_t>(buf[p + 2] | (buf[p + 3] << 8));
      const std::size_t min = kind == kTactileKindResponse ? kTactileResponseMinSize : kTactileRequestMinSize;
      const std::size_t max = kind == kTactileKindResponse ? kTactileResponseMaxSize : kTactileRequestMaxSize;
      if (len < min || len > max) {
        p += 2;
        continue;
      }
      if (n - p < len) break;
      if (kind == kTactileKindResponse) on_response(buf.subspan(p, len));
      p += len;
    } else if (kind == kTactileKindData) {
      if (n - p < kTactileDataFrameSize) break;
      on_data(buf.subspan(p, kTactileDataFrameSize));
      p += kTactileDataFrameSize;
    } else {
      p += 1;
    }
  }
  return p;
}

}  // namespace kivo_hand
