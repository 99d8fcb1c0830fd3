/*
 * Turns any text into ASCII letters, digits, '-', '.' and '_', with one '_' for each other
 * character. The two bytes of "é" give a single '_', so "é1" becomes "_1", while a stray
 * continuation byte gets its own. Empty text gives "unknown".
 */
#include "kivo_sdk/files/file_component.hpp"

namespace kivo_sdk::files {

std::string sanitize_file_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    // The continuation bytes of a multi-byte character go with its lead byte.
    if (c >= 0xC0) {
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out.empty() ? std::string("unknown") : out;
}

}  // namespace kivo_sdk::files
