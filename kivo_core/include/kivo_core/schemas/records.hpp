// Every message and record type of the catalogue. The field lists live in the
// *.def files listed by all_records.def, each written once with these macros:
//
//   KIVO_RECORD(Type, module, 0xID, "description")    record with a schema ID
//   KIVO_NESTED(Type, module, "description")          record without schema ID
//   KIVO_HANDWRITE(Type, module, 0xID, "description") hand-written record (has an
//                                                      ID, not a payload type)
//   KIVO_FIELD(name, "description", type)             one field, in wire order
//   KIVO_END(Type)                                    closes the record
//   KIVO_END_EXTRA(Type, declarations...)             closes it, adding members
//
// From that single list this header expands the plain structs, their
// RecordTraits (names, schema ID, field table, visitor) and the schema-ID
// dispatch (schema_id.hpp). Field types use the notation of types.hpp; a type
// with a comma (Arr<f32, 3>) is fine as the field's last argument.
// Other record lists (protocol bodies, for instance) reuse the same expansion
// through record_passes.inc, with their structs in a namespace of their own.
#pragma once

#include <span>

#include "kivo_core/schemas/types.hpp"

namespace kivo_core::schemas {

// Quaternion<T>: x, y, z vector part, w scalar part (in this order on the
// wire). Only Quaternion<f32> and Quaternion<f64> exist.
template <class T>
struct Quaternion {
  T x{};
  T y{};
  T z{};
  T w{};
  bool operator==(const Quaternion&) const = default;
};

inline constexpr std::string_view kQuaternionDescription =
    "四元数（泛型精度）\n\n用于表示三维旋转，兼容 ROS geometry_msgs/Quaternion。 默认类型参数为 "
    "`f64`，`Quaternion<f32>` 用于 `Pose` 和 `FrameTransform`。";

template <class T>
struct QuaternionTraitsBase {
  static constexpr SchemaId kSchemaId = 0;
  static constexpr bool kPayload = false;
  static constexpr std::string_view kName = "Quaternion";
  static constexpr std::string_view kModule = "quaternion";
  static constexpr std::string_view kQualifiedName = "kivo_core::schemas::quaternion::Quaternion";
  static constexpr std::string_view kDescription = kQuaternionDescription;
  static constexpr FieldInfo kFields[] = {
      {"x", "", &type_notation<T>},
      {"y", "", &type_notation<T>},
      {"z", "", &type_notation<T>},
      {"w", "", &type_notation<T>},
  };
  template <class S, class F>
  static void visit(S& s, F&& f) {
    f(kFields[0], s.x);
    f(kFields[1], s.y);
    f(kFields[2], s.z);
    f(kFields[3], s.w);
  }
};
template <>
struct RecordTraits<Quaternion<f32>> : QuaternionTraitsBase<f32> {
  static constexpr std::string_view kNotation = "Quaternion<f32>";
  static constexpr std::string_view kSchemaName = "Quaternion_for_float";
};
template <>
struct RecordTraits<Quaternion<f64>> : QuaternionTraitsBase<f64> {
  static constexpr std::string_view kNotation = "Quaternion<f64>";
  static constexpr std::string_view kSchemaName = "Quaternion_for_double";
};

#define KIVO_RECORDS_FILE "kivo_core/schemas/all_records.def"
#include "kivo_core/schemas/record_passes.inc"

template <Record T>
inline constexpr std::size_t field_count_v = std::size(RecordTraits<T>::kFields);

// Decoder expectation text: "struct " and the bare type name.
template <Record T>
std::string expecting_text() {
  return "struct " + std::string(RecordTraits<T>::kName);
}

// The identity pose: position 0, orientation (0, 0, 0, 1).
Pose default_pose();

}  // namespace kivo_core::schemas
