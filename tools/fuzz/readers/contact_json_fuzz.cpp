// Reads arbitrary input as a contact model's contact.json. What it accepts
// writes back to a text that reads again as the same record, and that text
// is a fixed point of writing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo_tactile_calibrator/contact_artifacts.hpp"

using namespace kivo_tactile_calibrator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = parse_contact_info(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info) return 0;
  auto text = serialize_contact_info(*info);
  if (!text) std::abort();  // the reader accepted texts that are not UTF-8
  auto again = parse_contact_info(*text);
  if (!again || *again != *info) std::abort();
  auto text_again = serialize_contact_info(*again);
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
