/*
 * Reads joint limits given in degrees from JSON and stores them in radians as one flat array: five
 * thumb ranges first, then four ranges for each of the other fingers. Text is parsed to a
 * document, the document to ranges, and a failure at either stage comes back as a message. The
 * built-in limits take the same route once and are then shared, but there a failure is thrown. The
 * fill order has to match the offsets by which a finger's slice is cut out of the array.
 */
#include "kivo_caliber/joint_limits.hpp"

#include <numbers>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "builtin_documents.hpp"
#include "kivo_caliber/finger_kinematics.hpp"

namespace kivo_caliber {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

constexpr std::string_view kThumbJoints[5] = {"cmc_rot", "cmc_flex", "cmc_abd", "mcp", "ip"};
constexpr std::string_view kFingerJoints[4] = {"mcp_flex", "mcp_abd", "pip", "dip"};

// The entry `group`.`joint` in radians.
kivo::Result<JointRange, std::string> read_range(const nlohmann::json& doc, std::string_view group,
                                                 std::string_view joint) {
  const auto g = doc.find(group);
  if (g == doc.end() || !g->is_object()) return kivo::err(fmt::format("joint limits: missing object `{}`", group));
  const auto e = g->find(joint);
  if (e == g->end() || !e->is_object()) {
    return kivo::err(fmt::format("joint limits: missing object `{}.{}`", group, joint));
  }
  JointRange r;
  for (auto [key, out] : {std::pair<const char*, double*>{"lower", &r.lower}, {"upper", &r.upper}}) {
    const auto v = e->find(key);
    if (v == e->end() || !v->is_number()) {
      return kivo::err(fmt::format("joint limits: `{}.{}` has no numeric `{}`", group, joint, key));
    }
    *out = v->get<double>() * kDegToRad;
  }
  return r;
}

}  // namespace

// The span points into `ranges`, so it must not outlive this object.
std::span<const JointRange> JointLimits::finger(std::size_t f) const {
  return std::span<const JointRange>(ranges).subspan(theta_offset(f), finger_dof(f));
}

kivo::Result<JointLimits, std::string> joint_limits_from_json(const nlohmann::json& doc) {
  if (!doc.is_object()) return kivo::err(std::string("joint limits: the document is not an object"));
  JointLimits out;
  std::size_t i = 0;
  for (const auto joint : kThumbJoints) {
    const bool has = doc.contains("thumb") && doc["thumb"].is_object() && doc["thumb"].contains(joint);
    // Only `cmc_rot` may be left out. If the whole `thumb` object is missing, this joint still
    // gets its default, and the next one, `cmc_flex`, then fails in read_range.
    if (joint == "cmc_rot" && !has) {
      // The default is 45 degrees either way, already in radians, so it skips the degree
      // conversion.
      out.ranges[i++] = {-std::numbers::pi / 4, std::numbers::pi / 4};
      continue;
    }
    auto r = read_range(doc, "thumb", joint);
    if (!r) return kivo::err(std::move(r).error());
    out.ranges[i++] = *r;
  }
  std::array<JointRange, 4> four;
  for (std::size_t j = 0; j < 4; ++j) {
    auto r = read_range(doc, "four_finger", kFingerJoints[j]);
    if (!r) return kivo::err(std::move(r).error());
    four[j] = *r;
  }
  // The one `four_finger` set is repeated for fingers 1 to 4 and fills entries 5 to 20 after the
  // thumb's 0 to 4.
  for (std::size_t f = 1; f < 5; ++f) {
    for (const auto& r : four) out.ranges[i++] = r;
  }
  return out;
}

kivo::Result<JointLimits, std::string> joint_limits_from_str(std::string_view text) {
  // With exceptions turned off, bad text yields a discarded value instead of a throw.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return kivo::err(std::string("joint limits: the text is not JSON"));
  return joint_limits_from_json(doc);
}

const JointLimits& builtin_joint_limits() {
  // Initialised on the first call, even with several threads calling. If the initialiser throws,
  // the next call tries again.
  static const JointLimits limits = [] {
    auto r = joint_limits_from_str(assets::joint_limits_json());
    if (!r) throw std::logic_error("built-in joint limits: " + r.error());
    return *r;
  }();
  return limits;
}

}  // namespace kivo_caliber
