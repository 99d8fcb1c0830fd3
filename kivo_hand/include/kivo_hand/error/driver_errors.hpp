// The errors of the hand driver's layers beneath HandError: the byte
// transport (HandTransportError), the link's SDO engine (HandLinkError), the
// USB frame codec (HandFrameError), the SDO reply and PDO feedback parsers
// (SdoEntryError, PdoError) and the tactile glove frames (TactileFrameError).
// Each lists its variants once, in its .def file beside this header; each
// variant is a struct in the type's own namespace (hand_link_error, ...), also
// reachable as HandLinkError::Name. to_string() gives the fixed text,
// debug_string() the variant with its payload (`Truncated(7)`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivo_core/error_def/error_value.hpp"
#include "kivo_hand/sdo/sdo_types.hpp"

namespace kivo_hand {

// The first two bytes of a transfer that is no frame; debug form `[18, 52]`.
struct FrameMagic {
  std::array<std::uint8_t, 2> bytes{};
  bool operator==(const FrameMagic&) const = default;
  std::string debug_string() const;
};

// The first key of a list as NoReply shows it: `Some((2001, 0003))`, index
// and sub-index in upper-case hexadecimal, four digits each; `None` for none.
std::string first_key_text(const std::vector<SdoKey>& keys);

#define KIVO_ERROR_DEF "kivo_hand/error/hand_transport_error.def"
#define KIVO_ERROR_NS hand_transport_error
#define KIVO_ERROR_CLASS HandTransportError
#include "kivo_core/error_def/type.inc"

#define KIVO_ERROR_DEF "kivo_hand/error/hand_link_error.def"
#define KIVO_ERROR_NS hand_link_error
#define KIVO_ERROR_CLASS HandLinkError
#include "kivo_core/error_def/type.inc"

#define KIVO_ERROR_DEF "kivo_hand/error/hand_frame_error.def"
#define KIVO_ERROR_NS hand_frame_error
#define KIVO_ERROR_CLASS HandFrameError
#include "kivo_core/error_def/type.inc"

#define KIVO_ERROR_DEF "kivo_hand/error/sdo_entry_error.def"
#define KIVO_ERROR_NS sdo_entry_error
#define KIVO_ERROR_CLASS SdoEntryError
#include "kivo_core/error_def/type.inc"

#define KIVO_ERROR_DEF "kivo_hand/error/pdo_error.def"
#define KIVO_ERROR_NS pdo_error
#define KIVO_ERROR_CLASS PdoError
#include "kivo_core/error_def/type.inc"

#define KIVO_ERROR_DEF "kivo_hand/error/tactile_frame_error.def"
#define KIVO_ERROR_NS tactile_frame_error
#define KIVO_ERROR_CLASS TactileFrameError
#include "kivo_core/error_def/type.inc"

}  // namespace kivo_hand
