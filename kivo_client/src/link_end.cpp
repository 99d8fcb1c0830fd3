/*
 * Turns a DisconnectReason into text through helpers expanded from disconnect_reason.def.
 */
#include "kivo_client/link_end.hpp"

#include <optional>

namespace kivo_client {

namespace {
#define KIVO_ERROR_ENUM_TYPE DisconnectReason
#define KIVO_ERROR_DEF "kivo_client/error/disconnect_reason.def"
#include "kivo_core/error_def/enum_texts.inc"
#undef KIVO_ERROR_DEF
#undef KIVO_ERROR_ENUM_TYPE
}  // namespace

std::string_view to_string(DisconnectReason r) noexcept {
  // The fallback is evaluated on every call, so UserInitiated must have a text.
  return text_of(r).value_or(*text_of(DisconnectReason::UserInitiated));
}

}  // namespace kivo_client
