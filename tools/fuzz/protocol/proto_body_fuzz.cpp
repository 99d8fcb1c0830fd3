// Decodes arbitrary input as every body of the native protocol. The first
// byte picks the body; the rest is the payload. Whatever decodes must stay
// within its bounds and encode to bytes that decode to the same value.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>

#include "kivo_core/protocol/bodies.hpp"

using namespace kivo_core::proto;

namespace {

using Bodies = std::tuple<DiscoverReqBody, HelloReqBody, PageReqBody, HeartbeatReqBody, TimeSyncReqBody,
                          TimeApplyReqBody, DisconnectReqBody, GetReqBody, CancelReqBody, SubReqBody, PubReqBody,
                          SetRespBody, PubRespBody, SubRespBody, DiscoverRespBody, HelloRespBody, TimeSyncRespBody,
                          NodeTypeRespBody, NodeListRespBody, StreamDataHeader, FragmentedStreamDataHeader>;

void check_bounds(const NodeListRespBody& b) {
  if (b.nodes.size() > NodeListRespBody::kMaxNodes) std::abort();
  for (const auto& n : b.nodes) {
    if (n.path.size() > NodeInfo::kMaxPathLen) std::abort();
  }
}
void check_bounds(const NodeTypeRespBody& b) {
  for (const auto& t : b.node_types) {
    for (const auto& r : t.resources) {
      if (r.path().size() > kivo_core::ResourceInfo::kMaxPathLen) std::abort();
      if (static_cast<unsigned>(r.default_priority) > 4) std::abort();
    }
  }
}
// Overload resolution prefers the two non-template versions above on an exact match; other bodies
// land here and pass. New overloads must be declared before check(), or its call won't find them.
template <class T>
void check_bounds(const T&) {}

template <class T>
void check(std::span<const std::uint8_t> in) {
  auto body = decode_body<T>(in);
  auto response = decode_response_body<T>(in);
  // Too short for the status prefix, the input must fail with BufferTooSmall whatever T is.
  if (in.size() < kStatusPrefixLen) {
    if (response || response.error() != kivo_core::CodecError::BufferTooSmall) std::abort();
  }
  if (!body) return;
  check_bounds(*body);
  // Static keeps 64 KiB off the stack. Bytes from earlier inputs remain, so only the first *n may
  // be read back.
  static std::array<std::uint8_t, 1 << 16> buf;
  auto n = encode_body(*body, buf);
  if (!n) std::abort();
  auto again = decode_body<T>(std::span<const std::uint8_t>(buf.data(), *n));
  if (!again || !(*again == *body)) std::abort();
  // The computed size must match what encode_body wrote.
  if (kivo_core::codec::postcard_size(*again) != *n) std::abort();
}

template <std::size_t... I>
void dispatch(std::size_t which, std::span<const std::uint8_t> in, std::index_sequence<I...>) {
  ((which == I ? check<std::tuple_element_t<I, Bodies>>(in) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a selector byte, data[0] would be out of bounds and size - 1 would wrap.
  if (size == 0) return 0;
  constexpr std::size_t kCount = std::tuple_size_v<Bodies>;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  // With 21 bodies, a first byte of 24 gives index 3, HeartbeatReqBody. Reordering Bodies changes
  // what saved inputs exercise.
  dispatch(data[0] % kCount, in, std::make_index_sequence<kCount>{});
  (void)decode_u16(in);
  if (auto set = decode_set_response_body(in)) {
    // rest must end exactly where the input does.
    if (set->rest.data() + set->rest.size() != in.data() + in.size()) std::abort();
  }
  return 0;
}
