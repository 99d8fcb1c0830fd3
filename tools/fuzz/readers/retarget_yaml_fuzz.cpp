// Reads arbitrary input as a retargeting configuration, as a user's YAML file
// is read: the document, then its resolution for each hand side. Failures
// carry the error kinds the reader promises (Yaml when reading, Config when
// resolving).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo_retargeting/config.hpp"

using namespace kivo_retargeting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto raw = parse_raw_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!raw) {
    if (!raw.error().is<RetargetError::Yaml>()) std::abort();
    return 0;
  }
  for (const HandSide side : {HandSide::Left, HandSide::Right}) {
    auto resolved = resolve_config(*raw, side);
    if (!resolved && !resolved.error().is<RetargetError::Config>()) std::abort();
  }
  return 0;
}
