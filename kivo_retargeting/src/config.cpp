// Reading a retargeting document into RawConfig: one table of keys per record,
// each key read by the kind of its member.
#include "kivo_retargeting/config.hpp"

#include <utility>

#include "kivo_retargeting/yaml/values.hpp"

namespace kivo_retargeting {

namespace {

using yaml::Node;
using yaml::Read;

// An empty tag that carries a type as an argument. Overloads cannot differ by return type alone,
// so `read_as` is chosen by this tag instead.
template <class T>
struct Kind {};

// Declared ahead because `read_as` for nested records calls it, while its body needs the key
// tables further down.
template <class R>
Read<R> read_record(const Node& node);

Read<double> read_as(Kind<double>, const Node& n) { return yaml::read_f64(n); }
Read<std::uint64_t> read_as(Kind<std::uint64_t>, const Node& n) { return yaml::read_u64(n); }
Read<bool> read_as(Kind<bool>, const Node& n) { return yaml::read_bool(n); }
Read<std::string> read_as(Kind<std::string>, const Node& n) { return yaml::read_text(n); }
Read<Vec3d> read_as(Kind<Vec3d>, const Node& n) { return yaml::read_triple(n); }
Read<std::vector<std::string>> read_as(Kind<std::vector<std::string>>, const Node& n) {
  return yaml::read_text_list(n);
}
// Catches the types without an overload of their own and treats them as nested records; for the
// scalar, triple and list kinds above, the non-template overload wins. A type without a `Record`
// table fails to compile here.
template <class R>
Read<R> read_as(Kind<R>, const Node& n) {
  return read_record<R>(n);
}
// More specialised than the record overload, so it is the one picked for optional members. The
// inner call finds the right `read_as` through the tag type, nested records included. For an
// optional record whose keys all have defaults, `key: ~` gives no value, while `key: {}` gives a
// record holding the defaults.
template <class T>
Read<std::optional<T>> read_as(Kind<std::optional<T>>, const Node& n) {
  if (n.is_empty() || n.is_null()) return std::optional<T>{};
  auto value = read_as(Kind<T>{}, n);
  if (!value) return kivo::err(std::move(value).error());
  return std::optional<T>(std::move(value).value());
}

// Hides the member's type behind one function pointer signature, so that members of different
// types can share an array.
template <class R>
struct Field {
  yaml::FieldSpec spec;
  Read<kivo::Unit> (*read)(const Node&, R&);
};

// Only the specialisation below has a body; it recovers the record type R and the member type T
// from the member pointer, which spares the tables from naming either.
template <auto Member>
struct MemberOf;
template <class R, class T, T R::*Member>
struct MemberOf<Member> {
  static Read<kivo::Unit> read(const Node& node, R& record) {
    // The member is assigned only after a successful read, so a failed one leaves it at its
    // default.
    auto value = read_as(Kind<T>{}, node);
    if (!value) return kivo::err(std::move(value).error());
    record.*Member = std::move(value).value();
    return kivo::Unit{};
  }
};

// A key of record R, required or with the member's default.
#define KIVO_FIELD_OF(R, key, required) \
  Field<R> { {#key, required}, &MemberOf<&R::key>::read }

// Links a record type to its description and key table. It has no general definition, so each
// record read from a document needs a specialisation. The key text is the member's own name, so
// renaming a member also renames the key that documents must use.
template <class R>
struct Record;

// An angle left out keeps its member default: `{x: 90}` sets x alone.
template <>
struct Record<EulerDeg> {
  static constexpr std::string_view description = "struct EulerDeg";
  static constexpr std::array fields = {KIVO_FIELD_OF(EulerDeg, x, false), KIVO_FIELD_OF(EulerDeg, y, false),
                                        KIVO_FIELD_OF(EulerDeg, z, false)};
};

// Both sides are required even though a configuration is resolved for one hand: a mapping with
// `left` alone fails with "missing field `right`".
template <>
struct Record<RotationByHand> {
  static constexpr std::string_view description = "struct RotationByHand";
  static constexpr std::array fields = {KIVO_FIELD_OF(RotationByHand, left, true),
                                        KIVO_FIELD_OF(RotationByHand, right, true)};
};

template <>
struct Record<PinchAttractor> {
  static constexpr std::string_view description = "struct PinchAttractor";
  static constexpr std::array fields = {KIVO_FIELD_OF(PinchAttractor, enabled, false),
                                        KIVO_FIELD_OF(PinchAttractor, threshold_m, false),
                                        KIVO_FIELD_OF(PinchAttractor, sigmoid_scale_m, false)};
};

// Each key is optional, so a document can tune one weight and leave the others at their defaults.
// Values are checked here for their kind only, not for their range or for how they fit together,
// such as `thumb_rel_full_rad` against `thumb_rel_off_rad`.
template <>
struct Record<TopoConfig> {
  static constexpr std::string_view description = "struct TopoConfig";
  static constexpr std::array fields = {KIVO_FIELD_OF(TopoConfig, lambda_warm, false),
                                        KIVO_FIELD_OF(TopoConfig, lambda_lap, false),
                                        KIVO_FIELD_OF(TopoConfig, lambda_pose, false),
                                        KIVO_FIELD_OF(TopoConfig, lambda_smooth, false),
                                        KIVO_FIELD_OF(TopoConfig, first_frame_stage1_maxeval, false),
                                        KIVO_FIELD_OF(TopoConfig, later_frame_stage1_maxeval, false),
                                        KIVO_FIELD_OF(TopoConfig, first_frame_stage2_maxeval, false),
                                        KIVO_FIELD_OF(TopoConfig, later_frame_stage2_maxeval, false),
                                        KIVO_FIELD_OF(TopoConfig, nlopt_ftol_abs, false),
                                        KIVO_FIELD_OF(TopoConfig, edge_eps, false),
                                        KIVO_FIELD_OF(TopoConfig, topo_distance_scale, false),
                                        KIVO_FIELD_OF(TopoConfig, robot_keypoint_backoff_m, false),
                                        KIVO_FIELD_OF(TopoConfig, thumb_free, false),
                                        KIVO_FIELD_OF(TopoConfig, lambda_thumb_rel, false),
                                        KIVO_FIELD_OF(TopoConfig, thumb_rel_full_rad, false),
                                        KIVO_FIELD_OF(TopoConfig, thumb_rel_off_rad, false),
                                        KIVO_FIELD_OF(TopoConfig, thumb_rel_skip_proximal, false),
                                        KIVO_FIELD_OF(TopoConfig, lambda_antirev, false)};
};

// No key has a fallback: once `link_naming` is given, a single absent name fails the whole
// document.
template <>
struct Record<LinkNaming> {
  static constexpr std::string_view description = "struct LinkNaming";
  static constexpr std::array fields = {
      KIVO_FIELD_OF(LinkNaming, prefix, true),  KIVO_FIELD_OF(LinkNaming, palm, true),
      KIVO_FIELD_OF(LinkNaming, fingers, true), KIVO_FIELD_OF(LinkNaming, link1, true),
      KIVO_FIELD_OF(LinkNaming, link2, true),   KIVO_FIELD_OF(LinkNaming, pip, true),
      KIVO_FIELD_OF(LinkNaming, dip, true),     KIVO_FIELD_OF(LinkNaming, tip, true)};
};

template <>
struct Record<OptimizerSection> {
  static constexpr std::string_view description = "struct OptimizerSection";
  static constexpr std::array fields = {KIVO_FIELD_OF(OptimizerSection, type, true),
                                        KIVO_FIELD_OF(OptimizerSection, urdf_path, true),
                                        KIVO_FIELD_OF(OptimizerSection, link_naming, true)};
};

// `mediapipe_rotation` and `mediapipe_rotation_by_hand` may both be present; reading keeps both
// and does not choose between them.
template <>
struct Record<RetargetSection> {
  static constexpr std::string_view description = "struct RetargetSection";
  static constexpr std::array fields = {KIVO_FIELD_OF(RetargetSection, lp_alpha, false),
                                        KIVO_FIELD_OF(RetargetSection, mediapipe_rotation, false),
                                        KIVO_FIELD_OF(RetargetSection, mediapipe_rotation_by_hand, false),
                                        KIVO_FIELD_OF(RetargetSection, wrist_offset_cm, false),
                                        KIVO_FIELD_OF(RetargetSection, thumb_offset_cm, false),
                                        KIVO_FIELD_OF(RetargetSection, pinch, false),
                                        KIVO_FIELD_OF(RetargetSection, topo, false)};
};

// The root of the recursion: `optimizer` and `retarget` lead to the section tables above, and
// those to the smaller records. A document that holds only `retarget` fails with "missing field
// `optimizer`".
template <>
struct Record<RawConfig> {
  static constexpr std::string_view description = "struct RawConfig";
  static constexpr std::array fields = {KIVO_FIELD_OF(RawConfig, optimizer, true),
                                        KIVO_FIELD_OF(RawConfig, retarget, false)};
};

#undef KIVO_FIELD_OF

// Starts from a record with its defaults and lets `read_fields` call back for each key it
// recognises. Since nested records come back here through `read_as`, one function serves all
// levels. On failure the half-filled record is dropped and only the message is returned.
template <class R>
Read<R> read_record(const Node& node) {
  constexpr auto& fields = Record<R>::fields;
  std::array<yaml::FieldSpec, fields.size()> specs;
  // Copies the specs in table order, because the index handed to the callback is used directly on
  // `fields`. Reordering one without the other would store values in the wrong members.
  for (std::size_t i = 0; i < fields.size(); ++i) specs[i] = fields[i].spec;
  R record{};
  auto read = yaml::read_fields(node, Record<R>::description, specs,
                                [&](std::size_t i, const Node& value) { return fields[i].read(value, record); });
  if (!read) return kivo::err(std::move(read).error());
  return record;
}

}  // namespace

// Syntax errors and wrong or missing values both come out as `RetargetError::Yaml`, with the
// reader's message unchanged. Unrecognised keys are no error: a misspelt `lambda_wram: 2` is
// passed over and `lambda_warm` keeps its default.
kivo::Result<RawConfig, RetargetError> parse_raw_config(std::string_view text) {
  auto document = yaml::read_document(text);
  if (!document) return kivo::err(RetargetError(RetargetError::Yaml{std::move(document).error()}));
  // `document` owns the node tree, so it has to stay alive until the record has been read.
  auto raw = read_record<RawConfig>(*document.value());
  if (!raw) return kivo::err(RetargetError(RetargetError::Yaml{std::move(raw).error()}));
  return std::move(raw).value();
}

}  // namespace kivo_retargeting
