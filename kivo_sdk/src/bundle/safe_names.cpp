/*
 * Vets names before they are used as paths: a single segment is accepted or refused as it stands,
 * while a relative path is also normalised.
 */
#include "kivo_sdk/bundle/safe_names.hpp"

#include <fmt/format.h>

#include "kivo_core/text/utf8.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

bool is_safe_path_segment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (!kivo_core::text::valid_utf8(name) || kivo_core::text::has_control_character(name)) return false;
  return name.find_first_of("/\\") == std::string_view::npos;
}

kivo::Result<kivo::Unit, SdkError> require_safe_path_segment(std::string_view name) {
  if (!is_safe_path_segment(name))
    return kivo::err(detail::invalid_data_error(fmt::format("unsafe path segment: {}", name)));
  return kivo::Unit{};
}

// Drops empty and "." parts, so "a//./b/" becomes "a/b", and refuses a leading slash or any ".."
// part. An empty name gives an empty string, not nullopt.
std::optional<std::string> safe_relative_path(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    // After the last part this steps beyond the size, which ends the loop.
    start = end + 1;
  }
  return out;
}

}  // namespace kivo_sdk::bundle
