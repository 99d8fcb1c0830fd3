/*
 * Reverses one joint of a URDF text so that its child link becomes the parent. reroot_urdf parses
 * the text to check the joint and read its origin, then edits the raw text: find_xml_block gives
 * the byte ranges of the two links and the joint, which are cut out and replaced by the child, a
 * new joint with the inverse origin, and the former parent. The two wrappers at the end are
 * opposite uses of it, one making wrist the parent and the other the emf_tx link.
 */
#include "kivo_caliber/urdf_reroot.hpp"

#include <algorithm>
#include <array>

#include "kivo_caliber/rotation.hpp"
#include "kivo_caliber/urdf_text.hpp"
#include "kivo_core/error_def/debug_text.hpp"
#include "kivo_formats/urdf/urdf.hpp"

namespace kivo_caliber {
#define KIVO_ERROR_DEF "kivo_caliber/error/reroot_error.def"
#define KIVO_ERROR_NS reroot_error
#define KIVO_ERROR_CLASS RerootError
#include "kivo_core/error_def/type_impl.inc"

std::optional<XmlBlock> find_xml_block(std::string_view text, std::string_view kind, std::string_view name) {
  // The closing quote belongs to the search text, so wrist does not find wrist_base. The name has
  // to be the first attribute, one space after the element name.
  const std::string needle = fmt::format(R"(<{} name="{}")", kind, name);
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t line_feed = text.rfind('\n', at);
  // Starting at the beginning of the line takes the indentation along; with no line feed before
  // the tag the block starts at 0.
  XmlBlock block{line_feed == std::string_view::npos ? 0 : line_feed + 1, 0};
  const std::size_t close = text.find('>', at + needle.size());
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view tag = text.substr(at + needle.size(), close - (at + needle.size()));
  // Trailing blanks are dropped so that a slash separated from the closing bracket still counts as
  // self-closing.
  while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t' || tag.back() == '\n' || tag.back() == '\r')) {
    tag.remove_suffix(1);
  }
  if (text[close - 1] == '/' || (!tag.empty() && tag.back() == '/')) {
    block.end = close + 1;
  } else {
    const std::string end_tag = fmt::format("</{}>", kind);
    // Takes the first end tag of this kind, so elements of one kind must not nest.
    const std::size_t end = text.find(end_tag, at);
    if (end == std::string_view::npos) return std::nullopt;
    block.end = end + end_tag.size();
  }
  if (block.end < text.size() && text[block.end] == '\n') ++block.end;
  return block;
}

kivo::Result<std::string, RerootError> reroot_urdf(std::string_view text, std::string_view joint,
                                                   std::string_view parent, std::string_view child,
                                                   std::string_view new_joint, std::string_view form,
                                                   std::optional<std::string_view> new_parent_name,
                                                   std::optional<std::string_view> new_child_name) {
  const auto robot = kivo_formats::urdf::parse_urdf(text);
  if (!robot) return kivo::err(RerootError(RerootError::UrdfParse{robot.error().text()}));
  const auto& joints = robot->joints;
  const auto j = std::find_if(joints.begin(), joints.end(), [&](const auto& x) { return x.name == joint; });
  // A joint of that name between other links would make a wrong tree.
  if (j == joints.end() || j->parent != parent || j->child != child) {
    return kivo::err(RerootError(RerootError::MissingJoint{std::string(joint), std::string(form)}));
  }

  // The inverse of the joint's origin as the text states it.
  const Eigen::Vector3d p(j->origin.xyz[0], j->origin.xyz[1], j->origin.xyz[2]);
  const Eigen::Matrix3d rt = rpy_matrix(j->origin.rpy[0], j->origin.rpy[1], j->origin.rpy[2]).transpose();
  // The joint maps x to R x + p, so its inverse is R^T x - R^T p. With p = (1, 0, 0) and a yaw of
  // 90 degrees, inv_p is (0, 1, 0) and the new yaw is -90 degrees.
  const Eigen::Vector3d inv_p = -(rt * p);
  const Eigen::Vector3d inv_rpy = matrix_rpy(rt);

  struct Want {
    const char* kind;
    std::string_view name;
  };
  const Want wants[3] = {{"link", parent}, {"joint", joint}, {"link", child}};
  std::array<XmlBlock, 3> blocks;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto b = find_xml_block(text, wants[i].kind, wants[i].name);
    if (!b) return kivo::err(RerootError(RerootError::BlockNotFound{wants[i].kind, std::string(wants[i].name)}));
    blocks[i] = *b;
  }

  auto block_copy = [&](const XmlBlock& b, std::string_view name, std::optional<std::string_view> new_name) {
    std::string copy(text.substr(b.start, b.end - b.start));
    if (new_name && *new_name != name) {
      const std::string from = fmt::format(R"(<link name="{}")", name);
      const auto at = copy.find(from);
      if (at != std::string::npos) copy.replace(at, from.size(), fmt::format(R"(<link name="{}")", *new_name));
    }
    return copy;
  };
  const std::string parent_copy = block_copy(blocks[0], parent, new_parent_name);
  const std::string child_copy = block_copy(blocks[2], child, new_child_name);
  const auto n = [](double v) { return format_urdf_number(v); };
  // The former child is now the parent, under its new name if one was given. Only the origin
  // carries over from the old joint, inverted; the type is written as fixed.
  const std::string joint_text = fmt::format(
      "  <joint name=\"{}\" type=\"fixed\">\n    <parent link=\"{}\" />\n    <child link=\"{}\" />\n"
      "    <origin xyz=\"{} {} {}\" rpy=\"{} {} {}\"/>\n  </joint>\n",
      new_joint, new_child_name.value_or(child), new_parent_name.value_or(parent), n(inv_p.x()), n(inv_p.y()),
      n(inv_p.z()), n(inv_rpy.x()), n(inv_rpy.y()), n(inv_rpy.z()));

  std::array<XmlBlock, 3> by_start = blocks;
  // Erasing from the last block to the first keeps the offsets of those still to be erased valid.
  // The final element has the lowest start, which no erasure has moved, so the new text goes in
  // there.
  std::sort(by_start.begin(), by_start.end(), [](const XmlBlock& a, const XmlBlock& b) { return a.start > b.start; });
  std::string out(text);
  for (const XmlBlock& b : by_start) out.erase(b.start, b.end - b.start);
  out.insert(by_start.back().start, child_copy + joint_text + parent_copy);
  return out;
}

kivo::Result<std::string, RerootError> reroot_to_wrist_base(std::string_view text) {
  return reroot_urdf(text, "emf_tx_to_wrist", "emf_tx", "wrist", "emf_tx_base_fixed", "tx-base", "emf_tx_base",
                     std::nullopt);
}

// Brings the link and the joint back to the names that reroot_to_wrist_base started from.
kivo::Result<std::string, RerootError> reroot_to_tx_base(std::string_view text) {
  return reroot_urdf(text, "emf_tx_base_fixed", "wrist", "emf_tx_base", "emf_tx_to_wrist", "wrist-base", std::nullopt,
                     "emf_tx");
}

}  // namespace kivo_caliber
