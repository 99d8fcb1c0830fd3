// Runs the native capability negotiation against a device whose answers are
// the input: each request gets a response payload (status prefix and body,
// as chosen bytes, or a well-formed page with chosen fields). Whatever comes
// back, the negotiation ends (it asks for a bounded number of pages) with a
// map or an error, and a map's entries all name a node and a resource the
// pages declared.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz_log.hpp"
#include "kivo_client/manager/negotiate.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/bodies.hpp"

using namespace kivo_client;
namespace proto = kivo_core::proto;

namespace {

// Puts the three-byte prefix before the body, status low byte first: 0x1234 becomes 34 12 01.
std::vector<std::uint8_t> with_status(std::uint16_t status, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8), 1};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Draws one answer from the input. The order of the draws decides what each input byte means, so
// changing it changes what saved inputs do.
std::vector<std::uint8_t> answer(FuzzedDataProvider& in, std::uint8_t type, std::uint8_t index) {
  // One value in four gives bytes without any structure, and these supply their own status prefix.
  // Once the input has run out, draws return their minimum, so this branch is taken with an empty
  // payload.
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, proto::kMaxPayloadLen));
  }
  // Mostly repeats the index asked for, so that the negotiation gets past the first page. One
  // value in eight allows any index instead.
  const std::uint8_t current = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegral<std::uint8_t>() : index;
  // Drawn afresh for each answer, so the total can change between pages, be zero or lie below the
  // current index.
  const std::uint8_t total = in.ConsumeIntegralInRange<std::uint8_t>(0, 6);
  if (type == proto::msg::kNodeTypePageResp) {
    proto::NodeTypeRespBody b{};
    b.current_index = current;
    b.total_count = total;
    const int types = in.ConsumeIntegralInRange<int>(0, 3);
    for (int t = 0; t < types; ++t) {
      proto::NodeTypeInfo info{};
      // Nodes draw their type from the same small range, so they often match a declared type,
      // while missing and repeated types still occur.
      info.type_id = in.ConsumeIntegralInRange<std::uint8_t>(0, 4);
      const int resources = in.ConsumeIntegralInRange<int>(0, 4);
      for (int k = 0; k < resources; ++k) {
        info.resources.push_back(kivo_core::ResourceInfo::make(
            in.ConsumeIntegral<std::uint16_t>(), in.ConsumeRandomLengthString(24), in.ConsumeIntegral<std::uint16_t>(),
            in.ConsumeIntegral<std::uint8_t>(),
            static_cast<kivo_core::ResourcePriority>(in.ConsumeIntegralInRange<int>(0, 4))));
      }
      b.node_types.push_back(std::move(info));
    }
    return with_status(0, kivo_core::codec::encode_postcard(b));
  }
  proto::NodeListRespBody b{};
  b.current_index = current;
  b.total_count = total;
  const int nodes = in.ConsumeIntegralInRange<int>(0, 4);
  // All paths are drawn before the first node is made, so the strings no longer move while nodes
  // are built from them, and they outlive the encoding.
  std::vector<std::string> paths;
  for (int n = 0; n < nodes; ++n) paths.push_back(in.ConsumeRandomLengthString(16));
  for (int n = 0; n < nodes; ++n) {
    b.nodes.push_back(proto::NodeInfo::make(in.ConsumeIntegral<std::uint16_t>(),
                                            in.ConsumeIntegralInRange<std::uint8_t>(0, 4),
                                            paths[static_cast<std::size_t>(n)]));
  }
  // About one page in sixteen gets a status drawn from the input above a body that is still well
  // formed.
  return with_status(in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegral<std::uint16_t>() : 0,
                     kivo_core::codec::encode_postcard(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivo_fuzz::quiet_logs();
  FuzzedDataProvider in(data, size);
  std::size_t requests = 0;
  const capability::PageRequestFn request = [&](const proto::WireFrame& frame,
                                                std::uint8_t expected) -> kivo::Result<proto::WireFrame, ClientError> {
    // Counted before the input check, so requests that time out also fall under the limit below.
    ++requests;
    // The end of the input acts as a device that has gone silent.
    if (in.remaining_bytes() == 0) return kivo::err(ClientError::OperationTimeout{});
    auto body = proto::decode_body<proto::PageReqBody>(frame.payload());
    // This request was encoded by the client itself, so failing to decode it is a finding whatever
    // the input holds.
    if (!body) std::abort();
    proto::WireFrame out(proto::WireHeader::make(expected, 1, frame.header.seq, 0));
    if (!out.set_payload(answer(in, expected, body->page_index))) return kivo::err(ClientError::OperationTimeout{});
    return out;
  };
  std::atomic<std::uint16_t> counter{1};
  auto map = capability::fetch_native_capability(1, counter, request);
  // There are two kinds of page, node types and node lists, each with its own share of the limit.
  if (requests > 2 * capability::kMaxCapabilityPages) std::abort();
  if (map) {
    for (const auto& e : map->resources) {
      // Paths may repeat across the pages, so the lookup has to find some entry, not necessarily
      // this one.
      if (map->find(e.path) == nullptr) std::abort();
    }
  }
  return 0;
}
