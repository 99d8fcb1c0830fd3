// Reads arbitrary input as a bundle's manifest.json. What it accepts writes
// back to a text that reads again as the same manifest, and that text is a
// fixed point of writing.
#include "kivo_sdk/bundle/manifest_json.hpp"
#include "text_round_trip.hpp"

using namespace kivo_sdk::bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_text_round_trip(
      data, size, [](std::string_view text) { return parse_manifest(text); },
      [](const BundleManifest& m) { return serialize_manifest(m); });
  return 0;
}
