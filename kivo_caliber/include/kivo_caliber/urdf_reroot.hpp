// Re-rooting a hand URDF text between its two forms: transmitter-base (root
// link `emf_tx`, fixed joint `emf_tx_to_wrist` to `wrist`) and wrist-base
// (root link `wrist`, fixed joint `emf_tx_base_fixed` to `emf_tx_base`). The
// one joint between wrist and transmitter is inverted and the two links and
// the joint move to the place of the first of them; every other byte stays.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kivo_core/error_def/error_value.hpp"
#include "kivo_core/result.hpp"

namespace kivo_caliber {

#define KIVO_ERROR_DEF "kivo_caliber/error/reroot_error.def"
#define KIVO_ERROR_NS reroot_error
#define KIVO_ERROR_CLASS RerootError
#include "kivo_core/error_def/type.inc"

// The byte range of one element with the rest of its lines: from the start of
// the line of `<kind name="name"` to the end of its self-closing tag or of the
// first `</kind>` after it, with the line feed that follows.
struct XmlBlock {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const XmlBlock&) const = default;
};
std::optional<XmlBlock> find_xml_block(std::string_view text, std::string_view kind, std::string_view name);

// Replaces the fixed joint `joint` (parent link `parent`, child link `child`)
// by the new fixed joint `new_joint` from `child` to `parent` with the
// inverse origin, optionally renaming the two links. `form` names the form the
// text is expected in. A joint that is missing or does not join `parent` to
// `child` fails with MissingJoint.
kivo::Result<std::string, RerootError> reroot_urdf(std::string_view text, std::string_view joint,
                                                   std::string_view parent, std::string_view child,
                                                   std::string_view new_joint, std::string_view form,
                                                   std::optional<std::string_view> new_parent_name,
                                                   std::optional<std::string_view> new_child_name);

// Transmitter-base text to wrist-base text (`emf_tx` becomes `emf_tx_base`).
kivo::Result<std::string, RerootError> reroot_to_wrist_base(std::string_view text);
// Wrist-base text to transmitter-base text (`emf_tx_base` becomes `emf_tx`).
kivo::Result<std::string, RerootError> reroot_to_tx_base(std::string_view text);

}  // namespace kivo_caliber
