// Reads arbitrary input as a telemetry queue file. What it reads encodes
// back to the bytes it read (the count and the records, without what
// followed them), which decode again the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo_sdk/telemetry/capture_event.hpp"

using namespace kivo_sdk::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto events = decode_capture_events(in);
  if (!events) return 0;
  const std::string bytes = encode_capture_events(*events);
  if (bytes.size() > size || in.substr(0, bytes.size()) != bytes) std::abort();
  auto again = decode_capture_events(bytes);
  if (!again || *again != *events) std::abort();
  return 0;
}
