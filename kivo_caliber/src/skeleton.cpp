/*
 * Parses a hand skeleton from JSON into a HandModel. Records are described by small tables of
 * members, and one generic reader walks each table, accepting the record either as an object or as
 * an array of values in table order. The nested readers fill a plain intermediate document, which
 * is turned into the model only after the whole text has been read without error. A reader that
 * returns false has its error kept in the shared JSON reader, from where the parse function takes
 * it.
 */
#include "kivo_caliber/skeleton.hpp"

#include <functional>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "builtin_documents.hpp"
#include "kivo_caliber/rotation.hpp"

namespace kivo_caliber {
namespace {

using kivo_core::codec::Expect;
using kivo_core::codec::JsonReader;

// One member of a record: its key (and a second spelling read as the same
// member), whether it must be there, and how its value is read. An optional
// member given as null is absent.
struct Member {
  std::string_view key;
  // Empty when the member has no second spelling.
  std::string_view alias;
  bool required;
  // Stores the value through captured references, so a table must not outlive the variables its
  // readers write to.
  std::function<bool()> read;
};

bool read_member_value(JsonReader& r, const Member& m) {
  // The null test is for optional members only. A required member given as null goes to its own
  // reader.
  if (!m.required) {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) return true;
  }
  return m.read();
}

// Reads a record named `name` as an object of its members or as the array of
// their values in table order (optional members at the end may be left out).
bool read_record(JsonReader& r, std::string_view name, std::span<const Member> members) {
  // Gives 0 on failure, '[' for the array form and another value for the object form.
  const int form = r.begin_record(Expect{Expect::Kind::Struct, name, 0});
  if (form == 0) return false;
  bool ok = true;
  if (form == '[') {
    bool first = true;
    for (std::size_t i = 0; ok && i < members.size(); ++i) {
      // Negative means failure, 0 the end of the array, and positive that a value follows.
      const int has = r.next_element(first);
      if (has < 0) {
        ok = false;
      } else if (has == 0) {
        // A short array is accepted if the members left over are all optional. For a finger with
        // four members, three values pass because `coilRPY` is optional, while two fail with
        // length 2.
        for (std::size_t j = i; j < members.size(); ++j) {
          if (members[j].required) {
            ok = r.fail_invalid_length(i, Expect{Expect::Kind::StructFields, name, members.size()});
            break;
          }
        }
        break;
      } else {
        ok = read_member_value(r, members[i]);
      }
    }
    return r.end_seq(ok);
  }
  // One flag per member and not per spelling, so `coilRPY` followed by `coilRpy` counts as a
  // duplicate.
  std::vector<bool> seen(members.size());
  ok = kivo_core::codec::read_object_members(r, [&](std::string_view key) {
    // Finds the member by key or alias, with i == members.size() meaning unknown. The test for an
    // empty alias keeps an empty key in the document from matching members that have none.
    std::size_t i = 0;
    while (i < members.size() && key != members[i].key && (members[i].alias.empty() || key != members[i].alias)) ++i;
    if (i < members.size() && seen[i]) return r.fail_duplicate_field(members[i].key);
    if (!r.colon()) return false;
    // Unknown keys are tolerated, but their values must still be read past to reach the next
    // member.
    if (i == members.size()) return r.skip_value();
    // Set before the value is read, so an optional member given as null still counts for the
    // duplicate check.
    seen[i] = true;
    return read_member_value(r, members[i]);
  });
  // Runs after the object has been read, because members may come in any order. The first one
  // missing in table order is reported.
  for (std::size_t i = 0; ok && i < members.size(); ++i) {
    if (!seen[i] && members[i].required) ok = r.fail_missing_field(members[i].key);
  }
  return r.end_object(ok);
}

// A vector 3: an array of exactly three numbers.
bool read_vec3(JsonReader& r, Eigen::Vector3d& out) {
  constexpr Expect kE{Expect::Kind::Array, {}, 3};
  if (!r.begin_seq(kE)) return false;
  bool first = true;
  bool ok = true;
  for (Eigen::Index i = 0; ok && i < 3; ++i) {
    // An array that ends early fails with the count reached: [1, 2] is reported as length 2 where
    // 3 was expected.
    const int has = r.next_element(first);
    if (has < 0) ok = false;
    else if (has == 0) ok = r.fail_invalid_length(static_cast<std::size_t>(i), kE);
    else ok = r.read_f64(out[i]);
  }
  return r.end_seq(ok);
}

// What the reader keeps of one finger.
struct FingerDoc {
  Eigen::Vector3d meta_pos = Eigen::Vector3d::Zero();
  Eigen::Vector3d meta_rpy = Eigen::Vector3d::Zero();
  Bones bones;
  Eigen::Vector3d coil_offset = Eigen::Vector3d::Zero();
  // Stays zero when the document leaves the coil rotation out or gives it as null. The other
  // values are required.
  Eigen::Vector3d coil_rpy = Eigen::Vector3d::Zero();
};

struct SkeletonDoc {
  Eigen::Vector3d base_pos = Eigen::Vector3d::Zero();
  Eigen::Vector3d base_rpy = Eigen::Vector3d::Zero();
  FingerDoc fingers[kFingerCount];  // thumb..pinky
};

bool read_metacarpal(JsonReader& r, FingerDoc& f) {
  const Member m[] = {{"pos", {}, true, [&] { return read_vec3(r, f.meta_pos); }},
                      {"rpy", {}, true, [&] { return read_vec3(r, f.meta_rpy); }}};
  return read_record(r, "JsonMetacarpal", m);
}

bool read_bones(JsonReader& r, Bones& b) {
  const Member m[] = {{"proximal", {}, true, [&] { return r.read_f64(b.proximal); }},
                      {"middle", {}, true, [&] { return r.read_f64(b.middle); }},
                      {"distal", {}, true, [&] { return r.read_f64(b.distal); }}};
  return read_record(r, "JsonBones", m);
}

// Read and checked, not used.
bool read_coupling(JsonReader& r) {
  // These locals only give the readers somewhere to write. The block is still parsed, so a missing
  // or non-numeric member fails the document.
  double flex = 0, abd = 0, cross = 0;
  const Member m[] = {{"K_FLEX", {}, true, [&] { return r.read_f64(flex); }},
                      {"K_ABD", {}, true, [&] { return r.read_f64(abd); }},
                      {"K_CROSS", {}, true, [&] { return r.read_f64(cross); }}};
  return read_record(r, "JsonCouplingK", m);
}

bool read_finger(JsonReader& r, FingerDoc& f, bool thumb) {
  // Parsed for its type and then dropped.
  double cmc_rot_offset = 0;
  const Member m[] = {{"metacarpal", {}, true, [&] { return read_metacarpal(r, f); }},
                      {"bones", {}, true, [&] { return read_bones(r, f.bones); }},
                      {"coilOffset", {}, true, [&] { return read_vec3(r, f.coil_offset); }},
                      {"coilRPY", "coilRpy", false, [&] { return read_vec3(r, f.coil_rpy); }},
                      {"cmcRotOffset", {}, false, [&] { return r.read_f64(cmc_rot_offset); }},
                      {"couplingK", {}, false, [&] { return read_coupling(r); }}};
  // Fingers other than the thumb use only the first four rows, so the order of the table matters.
  // In their object form, `cmcRotOffset` and `couplingK` are unknown keys and are skipped,
  // whatever their values.
  return thumb ? read_record(r, "JsonThumbFinger", m) : read_record(r, "JsonFinger", std::span(m, 4));
}

bool read_fingers(JsonReader& r, SkeletonDoc& d) {
  // Rows map the names to slots 0 to 4, the order in which parse_skeleton_json takes them out
  // again.
  const Member m[] = {{"thumb", {}, true, [&] { return read_finger(r, d.fingers[0], true); }},
                      {"index", {}, true, [&] { return read_finger(r, d.fingers[1], false); }},
                      {"middle", {}, true, [&] { return read_finger(r, d.fingers[2], false); }},
                      {"ring", {}, true, [&] { return read_finger(r, d.fingers[3], false); }},
                      {"pinky", {}, true, [&] { return read_finger(r, d.fingers[4], false); }}};
  return read_record(r, "JsonFingerSet", m);
}

bool read_emf_base(JsonReader& r, SkeletonDoc& d) {
  const Member m[] = {{"pos", {}, true, [&] { return read_vec3(r, d.base_pos); }},
                      {"rpy", {}, true, [&] { return read_vec3(r, d.base_rpy); }}};
  return read_record(r, "JsonEmfBase", m);
}

bool read_overrides(JsonReader& r, SkeletonDoc& d) {
  const Member m[] = {{"emfBase", {}, true, [&] { return read_emf_base(r, d); }},
                      {"fingers", {}, true, [&] { return read_fingers(r, d); }}};
  return read_record(r, "JsonOverrides", m);
}

// Read and checked, not used.
bool read_meta(JsonReader& r) {
  std::string hand, data_dir;
  const Member m[] = {{"hand", {}, true, [&] { return r.read_string(hand); }},
                      {"data_dir", {}, false, [&] { return r.read_string(data_dir); }}};
  return read_record(r, "JsonMeta", m);
}

bool read_skeleton(JsonReader& r, SkeletonDoc& d) {
  // Only `overrides` feeds the model. `meta` is checked against its own table, while `metadata`
  // may hold any JSON value.
  const Member m[] = {{"overrides", {}, true, [&] { return read_overrides(r, d); }},
                      {"meta", {}, false, [&] { return read_meta(r); }},
                      {"metadata", {}, false, [&] { return r.skip_value(); }}};
  return read_record(r, "JsonSkeleton", m);
}

FingerParams finger_params(const FingerDoc& f) {
  FingerParams p;
  p.meta_pos = f.meta_pos;
  p.bones = f.bones;
  p.emf_rx_pos = f.coil_offset;
  p.emf_rx_rpy = f.coil_rpy;
  return p;
}

}  // namespace

std::string SkeletonJsonError::text() const { return fmt::format("{}: {}", kContext, cause.text()); }

kivo::Result<HandModel, SkeletonJsonError> parse_skeleton_json(std::string_view text) {
  JsonReader r(text);
  SkeletonDoc d;
  // finish() runs only after a successful read and can fail the document too. On failure the
  // partly filled document is discarded.
  if (!read_skeleton(r, d) || !r.finish()) return kivo::err(SkeletonJsonError{r.take_error()});
  HandModel m;
  // The document holds the transmitter base in the hand frame; the model
  // holds the hand in the transmitter frame.
  const Eigen::Matrix3d rt = rpy_matrix(d.base_rpy).transpose();
  // Inverts the pose: the rotation is transposed and the position becomes -Rᵀp. With no rotation,
  // a base at (1, 2, 3) gives (-1, -2, -3).
  m.emf_tx_pos = -rt * d.base_pos;
  m.emf_tx_rpy = matrix_rpy(rt);
  m.thumb = finger_params(d.fingers[0]);
  // The model keeps the thumb apart, so document slots 1 to 4 go to model fingers 0 to 3.
  for (std::size_t f = 1; f < kFingerCount; ++f) m.fingers[f - 1] = finger_params(d.fingers[f]);
  return m;
}

std::string_view builtin_skeleton_json(bool b) { return b ? assets::skeleton_b_json() : assets::skeleton_a_json(); }

}  // namespace kivo_caliber
