// Device error codes as people read them: "E-11-20-0101" is domain 0x11 (the
// glove), reported by component 20, fault code 0x0101. The domain says which
// fault catalogue the code belongs to:
//
//   0x01  the joint nodes of the second-generation hand (joint catalogue)
//   0x11  the glove (glove catalogue)
//
// Any other domain has no catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/faults.hpp"

namespace kivo_sdk::error_codes {

inline constexpr std::uint8_t kHand2JointDomain = 0x01;
inline constexpr std::uint8_t kGloveDomain = 0x11;

struct ErrorCodeParts {
  std::uint16_t code = 0;
  std::uint8_t domain = 0;
  // The first component that reported the code.
  std::uint8_t component_id = 0;
  bool operator==(const ErrorCodeParts&) const = default;
};

// Reads a full code text: optional white space around it, at most one "E-" or
// "e-" prefix, then AA-BB-CCCC (AA two hex digits, BB one or more decimal
// component numbers 0-255 of one to three digits joined by "/", CCCC four hex
// digits) or AABB-CCCC. None for anything else.
std::optional<ErrorCodeParts> parse_error_code(std::string_view text);

// The catalogue entry of a code in a domain's catalogue, or nullptr when the
// domain has no catalogue or the catalogue no such code. Points into the
// static catalogue.
const kivo_core::HmsFaultInfo* lookup_error_code(std::uint8_t domain, std::uint16_t code) noexcept;

// The name of a glove module, as fault texts show it: its description from the
// module table ("Palm IMU"), or "Module {id}" for an unknown id.
std::string glove_module_display_name(std::uint8_t module_id);

}  // namespace kivo_sdk::error_codes
