/*
 * Writes a hand's calibrated URDF by running the built-in template through the tokenizer and
 * replacing only the values that the model determines. add_overrides first turns the model into
 * two maps, one keyed by joint name and one by link and visual name. generate_calibrated_urdf then
 * copies the template token by token, tracking which joint, link, visual and geometry it is
 * inside, and swaps in new origin and cylinder tags where a map has an entry. Template names
 * without an entry keep their text, and entries without a matching name have no effect.
 */
#include "kivo_caliber/urdf_writer.hpp"

#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <Eigen/Geometry>

#include "builtin_documents.hpp"
#include "kivo_caliber/rotation.hpp"
#include "kivo_caliber/urdf_text.hpp"
#include "kivo_core/codec/kinds.hpp"
#include "xml_tags.hpp"

namespace kivo_caliber {
namespace {

// A field left empty keeps the template's value for that attribute.
struct JointOverride {
  std::optional<Eigen::Vector3d> xyz;
  std::optional<Eigen::Vector3d> rpy;
};

struct VisualOverride {
  std::optional<Eigen::Vector3d> xyz;
  std::optional<Eigen::Vector3d> rpy;
  std::optional<double> length;
};

// Link and joint name prefixes of index..pinky, and the short names of all
// five fingers' coils.
constexpr std::string_view kFingerPrefixes[4] = {"index_finger", "middle_finger", "ring_finger", "pinky"};
constexpr std::string_view kCoilNames[5] = {"thumb", "index", "middle", "ring", "pinky"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The rotation that turns the local Z axis onto v (Rodrigues' formula about
// Z x v), so that a cylinder along it points from the wrist to v.
Eigen::Matrix3d palm_rotation(const Eigen::Vector3d& v) {
  const Eigen::Vector3d d = v / v.norm();
  const Eigen::Vector3d c = Eigen::Vector3d::UnitZ().cross(d);
  const double cn = c.norm();
  // c has length sin(angle), so dividing by it needs v off the Z axis. For v = (1, 0, 0) the axis
  // k is (0, 1, 0) and the angle 90 degrees, which takes Z to X.
  if (cn > 2.220446049250313e-16) {
    const Eigen::Vector3d k = c / cn;
    const double angle = std::acos(d.z());
    Eigen::Matrix3d kx;
    // The cross-product matrix: kx * w equals k x w.
    kx << 0, -k.z(), k.y(), k.z(), 0, -k.x(), -k.y(), k.x(), 0;
    return Eigen::Matrix3d::Identity() + std::sin(angle) * kx + (1 - std::cos(angle)) * (kx * kx);
  }
  // Along -Z there is no unique axis, so a half turn about X is used.
  if (d.z() < 0) return Eigen::Vector3d(1, -1, -1).asDiagonal();
  return Eigen::Matrix3d::Identity();
}

using JointMap = std::map<std::string, JointOverride, std::less<>>;
using VisualMap = std::map<std::pair<std::string, std::string>, VisualOverride, std::less<>>;

// Model lengths are divided by 1000, from millimetres to the metres of URDF.
void add_overrides(const HandModel& m, JointMap& joints, VisualMap& visuals) {
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  joints["emf_tx_to_wrist"] = {m.emf_tx_pos / 1000, m.emf_tx_rpy};
  // Zero replaces whatever rotation the template has here, while the other fingers' metacarpal
  // joints below keep theirs.
  joints["thumb_metacarpal_fixed"] = {m.thumb.meta_pos / 1000, zero};
  joints["thumb_cmc_rot"] = {std::nullopt, zero};
  auto bones = [](const FingerParams& f) {
    return std::array<double, 3>{f.bones.proximal, f.bones.middle, f.bones.distal};
  };
  auto segments = [&](const FingerParams& f, std::string_view prefix,
                      const std::array<std::string_view, 3>& joint_names) {
    const auto lengths = bones(f);
    constexpr std::string_view kSegments[3] = {"proximal", "middle", "distal"};
    for (std::size_t s = 0; s < 3; ++s) {
      // Each bone runs along -Z from its joint. A 40 mm bone puts the next joint at z = -0.04 and
      // its cylinder, 0.04 long, at z = -0.02, since a URDF cylinder is centred on its origin.
      const double l = lengths[s] / 1000;
      joints[fmt::format("{}_{}", prefix, joint_names[s])] = {Eigen::Vector3d(0, 0, -l), std::nullopt};
      const std::string link = fmt::format("{}_{}", prefix, kSegments[s]);
      visuals[{link, link + "_line"}] = {Eigen::Vector3d(0, 0, -0.5 * l), std::nullopt, l};
    }
  };
  // Each name is the joint at the far end of the bone in the same position: mcp ends the proximal
  // one.
  segments(m.thumb, "thumb", {"mcp", "ip", "tip_fixed"});
  for (std::size_t k = 0; k < 4; ++k) {
    const FingerParams& f = m.fingers[k];
    joints[fmt::format("{}_metacarpal_fixed", kFingerPrefixes[k])] = {f.meta_pos / 1000, std::nullopt};
    segments(f, kFingerPrefixes[k], {"pip", "dip", "tip_fixed"});
  }
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerParams& p = m.finger(f);
    joints[fmt::format("{}_rx_coil_fixed", kCoilNames[f])] = {p.emf_rx_pos / 1000, p.emf_rx_rpy};
    const Eigen::Vector3d v = p.meta_pos / 1000;
    // A metacarpal at the wrist origin gives no direction, and palm_rotation would divide by zero;
    // the template's visual then stays.
    if (v.norm() < 1e-12) continue;
    visuals[{"wrist", fmt::format("wrist_palm_{}", f)}] = {v / 2, matrix_rpy(palm_rotation(v)), v.norm()};
  }
}

}  // namespace

std::string_view hand_urdf_template() noexcept { return assets::hand_urdf_template_urdf(); }

std::optional<std::string> xml_attribute_value(std::string_view tag, std::string_view name) {
  std::size_t i = tag.starts_with('<') ? 1 : 0;
  while (i < tag.size() && !is_space(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;  // element name
  while (i < tag.size()) {
    while (i < tag.size() && (is_space(tag[i]) || tag[i] == '/')) ++i;
    if (i >= tag.size() || tag[i] == '>') break;
    const std::size_t key_start = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/') ++i;
    const std::string_view key = tag.substr(key_start, i - key_start);
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;  // no value: not readable, skipped
    ++i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    const char quote = tag[i++];
    const std::size_t end = tag.find(quote, i);
    if (end == std::string_view::npos) break;
    // The value comes back as written, with entities not decoded; the first attribute of that name
    // wins.
    if (key == name) return std::string(tag.substr(i, end - i));
    // Continues after the closing quote, so text inside a value is not taken for an attribute
    // name.
    i = end + 1;
  }
  return std::nullopt;
}

std::string make_origin_element(std::string_view template_tag, const std::optional<Eigen::Vector3d>& xyz,
                                const std::optional<Eigen::Vector3d>& rpy) {
  auto value = [&](const std::optional<Eigen::Vector3d>& v, std::string_view attr) {
    if (auto text = format_urdf_vec3(v)) return *text;
    return xml_attribute_value(template_tag, attr).value_or("0 0 0");
  };
  return fmt::format(R"(<origin xyz="{}" rpy="{}"/>)", value(xyz, "xyz"), value(rpy, "rpy"));
}

kivo::Result<std::string, std::string> generate_calibrated_urdf(const HandModel& model) {
  JointMap joints;
  VisualMap visuals;
  add_overrides(model, joints, visuals);

  const std::string_view text = hand_urdf_template();
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::optional<std::string> joint, link, visual;
  bool in_geometry = false;
  xml::Tokenizer tokens(text);
  xml::Token t;
  while (tokens.next(t)) {
    if (t.kind == xml::TokenKind::Start) {
      // Only start tags set this state, because a self-closing element has no end tag to clear it.
      if (t.name == "joint") joint = xml_attribute_value(t.raw, "name");
      else if (t.name == "link") link = xml_attribute_value(t.raw, "name");
      else if (t.name == "visual") visual = xml_attribute_value(t.raw, "name");
      else if (t.name == "geometry") in_geometry = true;
    } else if (t.kind == xml::TokenKind::End) {
      if (t.name == "joint") {
        joint.reset();
      } else if (t.name == "link") {
        link.reset();
        visual.reset();
      } else if (t.name == "visual") {
        visual.reset();
      } else if (t.name == "geometry") {
        in_geometry = false;
      }
    } else if (t.kind == xml::TokenKind::SelfClosing) {
      const VisualOverride* vo = nullptr;
      if (link && visual) {
        const auto it = visuals.find(std::pair(*link, *visual));
        if (it != visuals.end()) vo = &it->second;
      }
      if (t.name == "origin") {
        // An origin inside a joint is looked up by joint name; one inside a link needs a named
        // visual, so a collision's origin is copied.
        if (joint && !visual) {
          if (const auto it = joints.find(*joint); it != joints.end()) {
            out += make_origin_element(t.raw, it->second.xyz, it->second.rpy);
            continue;
          }
        } else if (vo) {
          out += make_origin_element(t.raw, vo->xyz, vo->rpy);
          continue;
        }
      } else if (t.name == "cylinder" && in_geometry && vo && vo->length) {
        // The radius stays the template's text; only the length comes from the model.
        out += fmt::format(R"(<cylinder radius="{}" length="{}"/>)",
                           xml_attribute_value(t.raw, "radius").value_or("0.003"), format_urdf_number(*vo->length));
        continue;
      }
    }
    out += t.raw;
  }
  // next() returns false at the end of the text and on an error alike, so the two are told apart
  // here.
  if (!tokens.error().empty()) return kivo::err(fmt::format("XML parse error: {}", tokens.error()));
  if (!kivo_core::codec::valid_utf8(out)) return kivo::err(std::string("UTF-8 error: invalid UTF-8 in the output"));
  return out;
}

}  // namespace kivo_caliber
