// The skeleton JSON document: a nominal hand (transmitter base pose in the
// hand frame, per finger the metacarpal start, bone lengths and coil pose),
// read into the HandModel a calibration starts from. Two documents, A and B,
// are built in.
#pragma once

#include <string>
#include <string_view>

#include "kivo_caliber/hand_model.hpp"
#include "kivo_core/codec/json.hpp"
#include "kivo_core/result.hpp"

namespace kivo_caliber {

// A document that does not read: the reader's error (problem, member, line
// and column) under the context "failed to parse skeleton JSON string".
struct SkeletonJsonError {
  static constexpr std::string_view kContext = "failed to parse skeleton JSON string";
  kivo_core::codec::JsonError cause;

  // "failed to parse skeleton JSON string: {cause}"
  std::string text() const;
  bool operator==(const SkeletonJsonError&) const = default;
};

// Reads a whole document (an object, or any record as the positional array
// of its members; unknown members skipped, duplicates refused, only
// whitespace after the value) into a HandModel: the transmitter pose is the
// inverse of "emfBase", each finger's meta_pos, bones, coil offset and coil
// orientation ("coilRPY" or "coilRpy", zeros when absent) are taken as they
// stand.
kivo::Result<HandModel, SkeletonJsonError> parse_skeleton_json(std::string_view text);

// The text of built-in document B when `b`, else A.
std::string_view builtin_skeleton_json(bool b);

}  // namespace kivo_caliber
