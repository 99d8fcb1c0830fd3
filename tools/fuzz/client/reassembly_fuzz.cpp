// Feeds the stream reassembler a sequence of stream frames built from the
// input: fragments with chosen header fields (mostly close to consistent, so
// that groups form and complete), raw frames, clock steps with expiry, and
// streams going away. Checks what holds for any sender: the held bytes never
// pass the budget, a message joined from fragments has exactly its announced
// length, and once every group has expired nothing is held.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_log.hpp"
#include "kivo_client/message/reassembler.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/protocol/frame.hpp"

using namespace kivo_client::message;
namespace proto = kivo_core::proto;

namespace {

constexpr std::size_t kBudget = 96 * 1024;

std::vector<std::uint8_t> frame_of(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  proto::WireFrame f(proto::WireHeader::make(type, 1, 0, 0));
  if (!f.set_payload(payload)) return {};
  std::vector<std::uint8_t> out(payload.size() + proto::kFrameOverhead);
  auto n = f.encode(out);
  if (!n) return {};
  out.resize(*n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivo_fuzz::quiet_logs();
  FuzzedDataProvider in(data, size);
  kivo::rt::Instant now = kivo::rt::Instant{} + std::chrono::hours(1);
  Reassembler r([&now] { return now; }, kBudget);
  const Reassembler::StreamFilter wanted = [](std::uint16_t id) { return id % 5 != 4; };

  while (in.remaining_bytes() > 0) {
    std::vector<std::uint8_t> frame;
    std::optional<std::uint32_t> announced;  // total_len of a fragment pushed
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {  // raw bytes as a frame
        frame = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, proto::kMaxFrameLen));
        break;
      }
      case 1:
        now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 7000));
        r.expire_groups();
        break;
      case 2: r.drop_stream(in.ConsumeIntegralInRange<std::uint16_t>(0, 9)); break;
      case 3: {  // STREAM_DATA
        proto::StreamDataHeader h{};
        h.stream_id = in.ConsumeIntegralInRange<std::uint16_t>(0, 9);
        h.timestamp = in.ConsumeIntegral<std::uint64_t>();
        auto payload = kivo_core::codec::encode_postcard(h);
        auto body = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1400));
        payload.insert(payload.end(), body.begin(), body.end());
        frame = frame_of(proto::msg::kStreamData, payload);
        break;
      }
      default: {  // STREAM_FRAGMENT, mostly consistent
        proto::FragmentedStreamDataHeader h{};
        h.stream_id = in.ConsumeIntegralInRange<std::uint16_t>(0, 9);
        h.timestamp = in.ConsumeIntegralInRange<std::uint64_t>(0, 7);
        const bool wild = in.ConsumeBool() && in.ConsumeBool();
        h.total_fragments =
            wild ? in.ConsumeIntegral<std::uint16_t>() : in.ConsumeIntegralInRange<std::uint16_t>(1, 66);
        h.fragment_index =
            wild ? in.ConsumeIntegral<std::uint16_t>()
                 : in.ConsumeIntegralInRange<std::uint16_t>(0, h.total_fragments ? h.total_fragments - 1 : 0);
        const std::uint32_t last = in.ConsumeIntegralInRange<std::uint32_t>(1, kFragmentSize);
        h.total_len =
            wild ? in.ConsumeIntegral<std::uint32_t>()
                 : static_cast<std::uint32_t>((h.total_fragments ? h.total_fragments - 1 : 0) * kFragmentSize + last);
        h.offset = wild ? in.ConsumeIntegral<std::uint32_t>() : h.fragment_index * kFragmentSize;
        std::size_t len = h.fragment_index + 1 < h.total_fragments ? kFragmentSize : last;
        if (wild || in.ConsumeIntegralInRange<int>(0, 15) == 0) len = in.ConsumeIntegralInRange<std::size_t>(0, 1100);
        auto payload = kivo_core::codec::encode_postcard(h);
        std::vector<std::uint8_t> body(len, static_cast<std::uint8_t>(h.fragment_index));
        payload.insert(payload.end(), body.begin(), body.end());
        frame = frame_of(proto::msg::kStreamFragment, payload);
        announced = h.total_len;
        break;
      }
    }
    if (!frame.empty()) {
      auto out = r.push(frame, wanted);
      if (out && announced && out->data.size() != *announced) std::abort();
      if (out && announced && !wanted(out->stream_id)) std::abort();
    }
    if (r.held_bytes() > r.budget()) std::abort();
  }
  now += std::chrono::seconds(11);
  r.expire_groups();
  if (r.open_groups() != 0 || r.held_bytes() != 0) std::abort();
  return 0;
}
