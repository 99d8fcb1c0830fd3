#include "kivo_hand/error/driver_errors.hpp"

#include <fmt/format.h>

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_hand {

std::string FrameMagic::debug_string() const { return fmt::format("[{}, {}]", bytes[0], bytes[1]); }

std::string first_key_text(const std::vector<SdoKey>& keys) {
  if (keys.empty()) return "None";
  return fmt::format("Some(({:04X}, {:04X}))", keys.front().index, keys.front().sub);
}

#define KIVO_ERROR_DEF "kivo_hand/error/hand_transport_error.def"
#define KIVO_ERROR_NS hand_transport_error
#define KIVO_ERROR_CLASS HandTransportError
#include "kivo_hand/error/layer_error_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_hand/error/hand_link_error.def"
#define KIVO_ERROR_NS hand_link_error
#define KIVO_ERROR_CLASS HandLinkError
#include "kivo_hand/error/layer_error_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_hand/error/hand_frame_error.def"
#define KIVO_ERROR_NS hand_frame_error
#define KIVO_ERROR_CLASS HandFrameError
#include "kivo_hand/error/layer_error_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_hand/error/sdo_entry_error.def"
#define KIVO_ERROR_NS sdo_entry_error
#define KIVO_ERROR_CLASS SdoEntryError
#include "kivo_hand/error/layer_error_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_hand/error/pdo_error.def"
#define KIVO_ERROR_NS pdo_error
#define KIVO_ERROR_CLASS PdoError
#include "kivo_hand/error/layer_error_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_hand/error/tactile_frame_error.def"
#define KIVO_ERROR_NS tactile_frame_error
#define KIVO_ERROR_CLASS TactileFrameError
#include "kivo_hand/error/layer_error_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_hand
