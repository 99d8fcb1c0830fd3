// The calibrated hand URDF: the built-in right-hand template (transmitter-base
// form) with the joint origins, palm lines and segment lines of a fitted
// HandModel written in. The template is streamed tag by tag; every byte not
// replaced is copied as it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <Eigen/Core>

#include "kivo_caliber/hand_model.hpp"
#include "kivo_core/result.hpp"

namespace kivo_caliber {

// The template text (assets/hand_urdf_template.urdf, written by
// assets/make_hand_urdf_template.py): 48 links and 47 joints, root `emf_tx`.
std::string_view hand_urdf_template() noexcept;

// The value of the first attribute `name` of a start or self-closing tag
// (the whole tag text, "<origin xyz=... />"), as written between its quotes.
// Attributes that cannot be read are skipped.
std::optional<std::string> xml_attribute_value(std::string_view tag, std::string_view name);

// `<origin xyz="..." rpy="..."/>`: each value from the override (ten
// decimals), else the template tag's own text, else "0 0 0".
std::string make_origin_element(std::string_view template_tag, const std::optional<Eigen::Vector3d>& xyz,
                                const std::optional<Eigen::Vector3d>& rpy);

// The template with the fitted model written in (millimetres to metres).
// Fails only when the XML pass fails ("XML parse error: ...", "UTF-8 error:
// ...").
kivo::Result<std::string, std::string> generate_calibrated_urdf(const HandModel& model);

}  // namespace kivo_caliber
