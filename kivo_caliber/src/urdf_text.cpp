/*
 * Converts between doubles and the number text of URDF attributes, for the code that mirrors,
 * reroots and writes these documents.
 */
#include "kivo_caliber/urdf_text.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/number_text.hpp"

namespace kivo_caliber {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Adding 0.0 turns -0.0 into 0.0, so a negated zero is not written with a minus sign.
std::string format_urdf_number(double x) { return kivo_core::fixed_number(x + 0.0, 10); }

std::optional<std::string> format_urdf_vec3(const std::optional<Eigen::Vector3d>& v) {
  if (!v) return std::nullopt;
  return fmt::format("{} {} {}", format_urdf_number(v->x()), format_urdf_number(v->y()), format_urdf_number(v->z()));
}

kivo::Result<Eigen::Vector3d, std::string> parse_urdf_vec3(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_blank(text[j])) ++j;
    if (j > i) pieces.push_back(text.substr(i, j - i));
    i = j;
  }
  if (pieces.size() != 3) return kivo::err(fmt::format("expected 3 components, got {}: {}", pieces.size(), text));
  Eigen::Vector3d v;
  for (Eigen::Index k = 0; k < 3; ++k) {
    const std::string_view p = pieces[static_cast<std::size_t>(k)];
    const auto r = std::from_chars(p.data(), p.data() + p.size(), v[k]);
    // Tested first, since the check below would otherwise report a number such as 1e999 as an
    // invalid literal.
    if (r.ec == std::errc::result_out_of_range) return kivo::err(fmt::format("parse {}: number out of range", p));
    // from_chars stops without an error at the first character it cannot use, so 1.5x is caught
    // only by the end pointer.
    if (r.ec != std::errc() || r.ptr != p.data() + p.size()) {
      return kivo::err(fmt::format("parse {}: invalid float literal", p));
    }
  }
  return v;
}

}  // namespace kivo_caliber
