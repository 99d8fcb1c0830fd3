// Reads arbitrary input as the tactile glove's byte stream, the way its
// receive thread does: in reads of a size the input picks, each appended to
// what is pending and scanned. The scan hands over only responses and data
// frames of their sizes, every intact one decodes (a response with its CRC
// good), and what stays pending never exceeds one frame and one read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kivo_hand/device/glove/tactile_scan.hpp"
#include "kivo_hand/frame/tactile_frame.hpp"

using namespace kivo_hand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + data[0] % 128 * 32;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const auto on_response = [](std::span<const std::uint8_t> f) {
    if (f.size() < kTactileResponseMinSize || f.size() > kTactileResponseMaxSize || f[1] != kTactileKindResponse)
      std::abort();
    auto r = decode_tactile_response(f);
    if (tactile_scan_detail::crc_matches(f) && (!r || !r->crc_ok)) std::abort();
  };
  const auto on_data = [](std::span<const std::uint8_t> f) {
    if (f.size() != kTactileDataFrameSize || f[1] != kTactileKindData) std::abort();
    auto d = decode_tactile_data(f);
    if (tactile_scan_detail::crc_matches(f) != d.ok()) std::abort();
  };
  std::vector<std::uint8_t> acc;
  for (std::size_t at = 0; at < stream.size(); at += read_size) {
    const auto read = stream.subspan(at, std::min(read_size, stream.size() - at));
    acc.insert(acc.end(), read.begin(), read.end());
    const std::size_t done = scan_tactile_stream(acc, on_response, on_data);
    if (done > acc.size()) std::abort();
    acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(done));
    if (acc.size() > kTactileDataFrameSize + read_size) std::abort();
  }
  return 0;
}
