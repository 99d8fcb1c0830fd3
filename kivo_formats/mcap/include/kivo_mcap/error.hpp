// McapError: what the MCAP writer and its byte sinks fail with.
//
// The variants, their fields and display texts are declared once, in
// mcap_error.def. to_string() is the error's own text; error_chain_text adds
// the texts of the failures underneath it:
//
//   "failed to write MCAP output: No space left on device (os error 28)"
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/error_def/error_value.hpp"

namespace kivo_mcap {

#define KIVO_ERROR_DEF "kivo_mcap/mcap_error.def"
#define KIVO_ERROR_NS mcap_error
#define KIVO_ERROR_CLASS McapError
#include "kivo_core/error_def/variants.inc"

class McapError : public kivo_core::error_def::ErrorValue<mcap_error::Variant> {
 public:
#include "kivo_core/error_def/class_members.inc"

  // An operating-system failure of `operation` ("write MCAP output"), with
  // the system's text "{description} (os error {number})" as its cause.
  static McapError io(std::string operation, int os_error);

  // The texts of the failures underneath, outermost first.
  const std::vector<std::string>& causes() const noexcept;
};

// The error's own text, then ": " and the text of each cause in turn.
std::string error_chain_text(const McapError& e);

// "{description} (os error {number})" of an operating-system error number.
std::string os_error_text(int os_error);

}  // namespace kivo_mcap
