// Typed reading of YAML nodes: the value kinds of the configuration records
// and the records themselves. A number is read only from a plain scalar (or
// from a literal block scalar tagged with its core-schema tag); a quoted one
// is text. Messages name what was found and what was expected, and where.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_retargeting/yaml/document.hpp"

namespace kivo_retargeting::yaml {

template <class T>
using Read = kivo::Result<T, std::string>;

// Decimal numbers with optional sign and exponent, `.inf`/`-.inf`/`.nan` in
// their three spellings; a number that overflows to infinity is refused.
Read<double> read_f64(const Node& node);
// Decimal digits (optional `+`, no leading zero) or `0x`, `0o`, `0b` digits;
// values beyond 64 bits are refused.
Read<std::uint64_t> read_u64(const Node& node);
// true, True, TRUE, false, False, FALSE.
Read<bool> read_bool(const Node& node);
// Any scalar, as written.
Read<std::string> read_text(const Node& node);
// A sequence of exactly three floats.
Read<std::array<double, 3>> read_triple(const Node& node);
// A sequence of texts; an empty value is the empty list.
Read<std::vector<std::string>> read_text_list(const Node& node);

// An optional value: an empty value or a null means "not given".
template <class T>
Read<std::optional<T>> read_optional(const Node& node, Read<T> (*read)(const Node&)) {
  if (node.is_empty() || node.is_null()) return std::optional<T>{};
  auto value = read(node);
  if (!value) return kivo::err(std::move(value).error());
  return std::optional<T>(std::move(value).value());
}

// One key of a record.
struct FieldSpec {
  std::string_view name;
  bool required = false;
};

// Reads a mapping (or an empty value, read as an empty mapping) as the record
// `description` ("struct LinkNaming"): `read_field` gets each recognised key's
// index in `fields` and its value; other keys are passed over. A recognised
// key given twice fails with "duplicate field `key`", an absent required one
// with "missing field `key`".
Read<kivo::Unit> read_fields(const Node& node, std::string_view description, std::span<const FieldSpec> fields,
                             const std::function<Read<kivo::Unit>(std::size_t, const Node&)>& read_field);

// What a node is, for messages: "null", "a mapping", "quoted text \"0.2\"", ...
std::string describe(const Node& node);

}  // namespace kivo_retargeting::yaml
