// Reads arbitrary input as a contact model's contact.json. What it accepts
// writes back to a text that reads again as the same record, and that text
// is a fixed point of writing.
#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "text_round_trip.hpp"

using namespace kivo_tactile_calibrator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_text_round_trip(
      data, size, [](std::string_view text) { return parse_contact_info(text); },
      [](const ContactInfo& info) { return serialize_contact_info(info); });
  return 0;
}
