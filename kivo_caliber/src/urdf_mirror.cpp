/*
 * Turns the URDF of one hand into that of the other by reflecting it across the plane y = 0. The
 * text is edited with regular expressions, not parsed as XML, so what lies outside the matched
 * origin tags and the robot name stays byte for byte. Two passes rewrite the origins, first those
 * with xyz and rpy, then those with xyz alone, and the robot name is swapped last. A vector that
 * fails to parse makes the call return its error and no text.
 */
#include "kivo_caliber/urdf_mirror.hpp"

#include <optional>
#include <regex>

#include <fmt/format.h>

#include "kivo_caliber/urdf_text.hpp"

namespace kivo_caliber {
namespace {

constexpr std::string_view kRightName = R"(<robot name="right_hand">)";
constexpr std::string_view kLeftName = R"(<robot name="left_hand">)";
constexpr std::string_view kTempName = R"(<robot name="__KIVO_MIRROR_TMP__">)";

// Replaces every match of `pattern` by `rewrite(match)`, or keeps the match
// when that fails; the first failure is kept in `error`.
template <class Rewrite>
std::string replace_matches(const std::string& text, const std::regex& pattern, Rewrite&& rewrite,
                            std::optional<std::string>& error) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.cbegin(), text.cend(), pattern), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(last, m[0].first);
    auto r = rewrite(m);
    if (r) {
      out += *r;
    } else {
      out.append(m[0].first, m[0].second);
      if (!error) error = std::move(r).error();
    }
    last = m[0].second;
  }
  out.append(last, text.cend());
  return out;
}

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

kivo::Result<std::string, std::string> mirror_urdf_y(std::string_view urdf) {
  const std::regex with_rpy(R"re(<origin\s+xyz="([^"]+)"\s+rpy="([^"]+)"\s*/>)re");
  // Asks for the closing slash straight after xyz, so the tags written by the first pass, which
  // carry rpy, cannot match and be negated back.
  const std::regex xyz_only(R"re(<origin\s+xyz="([^"]+)"\s*/>)re");
  const auto n = [](double v) { return format_urdf_number(v); };

  std::optional<std::string> error;
  std::string text = replace_matches(
      std::string(urdf), with_rpy,
      [&](const std::smatch& m) -> kivo::Result<std::string, std::string> {
        const auto xyz = parse_urdf_vec3(std::string_view(&*m[1].first, static_cast<std::size_t>(m[1].length())));
        if (!xyz) return kivo::err(xyz.error());
        const auto rpy = parse_urdf_vec3(std::string_view(&*m[2].first, static_cast<std::size_t>(m[2].length())));
        if (!rpy) return kivo::err(rpy.error());
        const auto& p = *xyz;
        const auto& r = *rpy;
        // Reflection in y flips the y offset and the turns about x and z, but not the turn about
        // y: xyz 1 2 3 with rpy 0.1 0.2 0.3 becomes 1 -2 3 with -0.1 0.2 -0.3.
        return fmt::format(R"(<origin xyz="{} {} {}" rpy="{} {} {}" />)", n(p.x()), n(-p.y()), n(p.z()), n(-r.x()),
                           n(r.y()), n(-r.z()));
      },
      error);
  if (error) return kivo::err(std::move(*error));
  text = replace_matches(
      text, xyz_only,
      [&](const std::smatch& m) -> kivo::Result<std::string, std::string> {
        const auto xyz = parse_urdf_vec3(std::string_view(&*m[1].first, static_cast<std::size_t>(m[1].length())));
        if (!xyz) return kivo::err(xyz.error());
        const auto& p = *xyz;
        return fmt::format(R"(<origin xyz="{} {} {}" />)", n(p.x()), n(-p.y()), n(p.z()));
      },
      error);
  if (error) return kivo::err(std::move(*error));
  // The temporary name keeps the swap from undoing itself: replacing right by left and then left
  // by right would give a right hand its old name back.
  replace_first(text, kRightName, kTempName);
  replace_first(text, kLeftName, kRightName);
  replace_first(text, kTempName, kLeftName);
  return text;
}

bool is_left_hand_urdf(std::string_view urdf) { return urdf.find(kLeftName) != std::string_view::npos; }

}  // namespace kivo_caliber
