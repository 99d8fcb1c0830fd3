// Reads the input as one of the Zenoh capability documents (the first byte
// picks which) in JSON text. A document that reads must write and read back
// to the same document; the node-type and node-list pages are also turned
// into a capability map, and a capability response's pages merged.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "fuzz_log.hpp"
#include "kivo_client/capability/docs.hpp"
#include "kivo_client/capability/map.hpp"

using namespace kivo_client;

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto doc = from_json<T>(text);
  if (!doc) return;
  const std::string again = to_json(*doc);
  auto back = from_json<T>(again);
  if (!back || !(*back == *doc)) std::abort();
  if constexpr (std::is_same_v<T, ZenohNodeTypePage>) {
    auto map = capability::build_capability_map(take_node_types(*doc), {});
    capability::resolve_paged_formats(map);
  } else if constexpr (std::is_same_v<T, ZenohNodeListPage>) {
    auto map = capability::build_capability_map({}, doc->nodes);
    capability::resolve_paged_formats(map);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kivo_fuzz::quiet_logs();
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 9) {
    case 0: round_trip<ZenohCapabilityResponse>(text); break;
    case 1: round_trip<ZenohCapabilityEntry>(text); break;
    case 2: round_trip<ZenohNodeEntry>(text); break;
    case 3: round_trip<ZenohNodeTypePage>(text); break;
    case 4: round_trip<ZenohNodeTypeEntry>(text); break;
    case 5: round_trip<ZenohResourceInfo>(text); break;
    case 6: round_trip<ZenohNodeListPage>(text); break;
    case 7: round_trip<ZenohNodeInfo>(text); break;
    default: {
      // Pages of a capability response as a queryable sends them.
      std::vector<kivo::zenoh::Bytes> pages;
      std::size_t at = 0;
      while (at < text.size()) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(text[at]), text.size() - at - 1);
        pages.push_back(kivo::zenoh::Bytes::from_string(std::string(text.substr(at + 1, n))));
        at += n + 1;
      }
      (void)capability::merge_capability_pages(pages);
      break;
    }
  }
  return 0;
}
