// Reads arbitrary input as a bundle's manifest.json. What it accepts writes
// back to a text that reads again as the same manifest, and that text is a
// fixed point of writing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo_sdk/users/bundle/manifest_json.hpp"

using namespace kivo_sdk::bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  auto text = serialize_manifest(*manifest);
  if (!text) std::abort();  // the reader accepted texts that are not UTF-8
  auto again = parse_manifest(*text);
  if (!again || *again != *manifest) std::abort();
  auto text_again = serialize_manifest(*again);
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
