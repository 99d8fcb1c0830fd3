// Resolution of a read configuration for one hand side, and the link-name
// template language.
#include <utility>

#include <fmt/format.h>

#include "kivo_retargeting/config.hpp"

namespace kivo_retargeting {

std::string_view hand_side_text(HandSide side) { return side == HandSide::Left ? "left" : "right"; }

// Copies the template and replaces the placeholders from left to right. With hand side "left" and
// finger "thumb", "{hand_side[0]}_{finger}_tip" becomes "l_thumb_tip". Inserted text is not
// scanned again, and there is no escape for an opening brace. Errors quote the whole template.
kivo::Result<std::string, std::string> expand_template(std::string_view templ, std::string_view hand_side,
                                                       std::optional<std::string_view> finger) {
  std::string out;
  std::string_view rest = templ;
  for (;;) {
    const std::size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    // The search starts after the opening brace, so a stray '}' earlier in the text is copied as
    // plain text and not taken as the end of this placeholder.
    const std::size_t close = rest.find('}', open + 1);
    if (close == std::string_view::npos) return kivo::err(fmt::format("unclosed '{{' in template '{}'", templ));
    const std::string_view name = rest.substr(open + 1, close - open - 1);
    if (name == "hand_side") {
      out.append(hand_side);
    } else if (name == "hand_side[0]") {
      out.append(hand_side.substr(0, 1));
    } else if (name == "finger") {
      // Templates that serve the whole hand are expanded without a finger, so the placeholder is
      // an error there.
      if (!finger) return kivo::err(fmt::format("'{{finger}}' not allowed in template '{}' here", templ));
      out.append(*finger);
    } else {
      return kivo::err(fmt::format("unsupported placeholder '{{{}}}' in template '{}'", name, templ));
    }
    rest = rest.substr(close + 1);
  }
}

// Entry f of the result belongs to fingers[f]. The prefix is put in front as it stands, so it must
// be expanded already. The first failing name ends the call.
kivo::Result<std::array<std::string, 5>, std::string> finger_link_names(std::span<const std::string, 5> fingers,
                                                                        std::string_view hand_side,
                                                                        std::string_view prefix,
                                                                        std::string_view templ) {
  std::array<std::string, 5> names;
  for (std::size_t f = 0; f < 5; ++f) {
    auto name = expand_template(templ, hand_side, fingers[f]);
    if (!name) return kivo::err(std::move(name).error());
    names[f] = std::string(prefix) + name.value();
  }
  return names;
}

namespace {

// A missing offset becomes zero, which preprocess_settings later reads as no offset. {2, 0, -1}
// becomes {0.02, 0, -0.01}.
Vec3d cm_to_m(const std::optional<Vec3d>& cm) {
  if (!cm) return {0.0, 0.0, 0.0};
  return {(*cm)[0] / 100.0, (*cm)[1] / 100.0, (*cm)[2] / 100.0};
}

kivo::Err<RetargetError> config_error(std::string message) {
  return kivo::err(RetargetError(RetargetError::Config{std::move(message)}));
}

}  // namespace

// Takes raw by value so that the URDF path can be moved out at the end. The references into raw
// stay usable throughout, since it lives until the function returns. Errors from template
// expansion are wrapped as Config errors.
kivo::Result<ResolvedConfig, RetargetError> resolve_config(RawConfig raw, HandSide side) {
  const LinkNaming& naming = raw.optimizer.link_naming;
  if (raw.optimizer.type != "TopoOptimizer") {
    return config_error(
        fmt::format("unsupported optimizer.type '{}': only TopoOptimizer is ported", raw.optimizer.type));
  }
  const std::string_view hand = hand_side_text(side);
  // Must pass before the fixed-size span over naming.fingers is built below, because that span
  // takes the length of 5 on trust.
  if (naming.fingers.size() != 5) {
    return config_error(
        fmt::format("link_naming.fingers must list exactly 5 fingers (thumb..pinky), got {}", naming.fingers.size()));
  }
  // Expanded once without a finger and then reused for the palm and all finger links, so the
  // prefix cannot vary by finger.
  auto prefix = expand_template(naming.prefix, hand, std::nullopt);
  if (!prefix) return config_error(std::move(prefix).error());
  auto palm = expand_template(naming.palm, hand, std::nullopt);
  if (!palm) return config_error(std::move(palm).error());

  ResolvedConfig out;
  out.palm_link = prefix.value() + palm.value();
  const std::span<const std::string, 5> fingers(naming.fingers.data(), 5);
  // Pairs each template with the array it fills, so another per-finger link needs only one more
  // entry here. The pointers refer to raw and out, which both outlive the loop.
  const std::pair<const std::string*, std::array<std::string, 5>*> per_finger[] = {{&naming.tip, &out.tip_links},
                                                                                   {&naming.pip, &out.pip_links},
                                                                                   {&naming.dip, &out.dip_links},
                                                                                   {&naming.link1, &out.link1_links},
                                                                                   {&naming.link2, &out.link2_links}};
  for (const auto& [templ, names] : per_finger) {
    auto expanded = finger_link_names(fingers, hand, prefix.value(), *templ);
    if (!expanded) return config_error(std::move(expanded).error());
    *names = std::move(expanded).value();
  }

  RetargetSection& retarget = raw.retarget;
  // A rotation given per hand takes precedence over the common one. With neither, rotation_deg
  // keeps the default value it has in ResolvedConfig.
  if (retarget.mediapipe_rotation_by_hand) {
    const EulerDeg& r =
        side == HandSide::Left ? retarget.mediapipe_rotation_by_hand->left : retarget.mediapipe_rotation_by_hand->right;
    out.rotation_deg = {r.x, r.y, r.z};
  } else if (retarget.mediapipe_rotation) {
    out.rotation_deg = {retarget.mediapipe_rotation->x, retarget.mediapipe_rotation->y, retarget.mediapipe_rotation->z};
  }
  out.wrist_offset_m = cm_to_m(retarget.wrist_offset_cm);
  out.thumb_offset_m = cm_to_m(retarget.thumb_offset_cm);
  // Only the path is moved from; the naming templates have all been expanded by now.
  out.urdf_path = std::move(raw.optimizer.urdf_path);
  out.pinch = retarget.pinch;
  out.topo = retarget.topo;
  out.lp_alpha = retarget.lp_alpha;
  return out;
}

}  // namespace kivo_retargeting
