// ParamValue: a small typed value passed between the SDK's operations without
// a shared record type (operation parameters such as "epochs", the fields of
// progress reports): its postcard bytes tagged with the schema ID of its type.
//
//   schema ID   type       conversion
//   3  (0x03)   u32        from_u32 / to_u32
//   7  (0x07)   i32        to_i32
//   8  (0x08)   i64        to_i64
//   9  (0x09)   f32        from_f32 / to_f32
//   10 (0x0A)   f64        from_f64 / to_f64
//   11 (0x0B)   bool       from_bool / to_bool
//   12 (0x0C)   text       from_string / to_string
//
// A conversion answers a value only when the schema ID is the type's and the
// bytes decode as that type (bytes after the value are ignored); otherwise
// none, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo_sdk::params {

struct ParamValue {
  std::vector<std::uint8_t> bytes;
  std::uint16_t schema_id = 0;

  static ParamValue from_string(std::string v);
  static ParamValue from_bool(bool v);
  static ParamValue from_f64(double v);
  static ParamValue from_f32(float v);
  static ParamValue from_u32(std::uint32_t v);

  std::optional<std::string> to_string() const;
  std::optional<bool> to_bool() const;
  std::optional<double> to_f64() const;
  std::optional<float> to_f32() const;
  std::optional<std::int32_t> to_i32() const;
  std::optional<std::uint32_t> to_u32() const;
  std::optional<std::int64_t> to_i64() const;

  bool operator==(const ParamValue&) const = default;
};

}  // namespace kivo_sdk::params
