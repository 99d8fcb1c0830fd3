/*
 * Gives status and error codes their texts, and builds resource records and endpoint strings. The
 * lookups for both enums come from one template include, expanded once for each. Codes outside the
 * lists get a fallback, so the text functions have an answer for unknown numbers too.
 */
#include "kivo_core/status.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string_view>

namespace kivo_core {

namespace {
// These two macros are the include's parameters. They must be undefined again before the second
// enum can set its own.
#define KIVO_ERROR_ENUM_TYPE StatusCode
#define KIVO_ERROR_DEF "kivo_core/status_code.def"
#include "kivo_core/error_def/enum_texts.inc"
#undef KIVO_ERROR_DEF
#undef KIVO_ERROR_ENUM_TYPE
#define KIVO_ERROR_ENUM_TYPE CodecError
#define KIVO_ERROR_DEF "kivo_core/codec_error.def"
#include "kivo_core/error_def/enum_texts.inc"
#undef KIVO_ERROR_DEF
#undef KIVO_ERROR_ENUM_TYPE
}  // namespace

// A number outside the list reads as InternalError.
std::string_view to_string(StatusCode s) noexcept { return text_of(s).value_or(*text_of(StatusCode::InternalError)); }
// The argument of value_or is evaluated on each call, even for a known code, so InternalError must
// stay in the list or the dereference is undefined.
std::string_view debug_name(StatusCode s) noexcept { return name_of(s).value_or(*name_of(StatusCode::InternalError)); }

std::string_view to_string(CodecError e) noexcept { return text_of(e).value_or("Unknown codec error"); }
std::string_view debug_name(CodecError e) noexcept { return name_of(e).value_or("Unknown"); }

// The range is checked before the cast: 0 to 4 pass, 5 gives nullopt.
std::optional<ResourcePriority> priority_from_u8(std::uint8_t v) noexcept {
  if (v > 4) return std::nullopt;
  return static_cast<ResourcePriority>(v);
}

bool ResourceInfo::set_path(std::string_view p) noexcept { return path_text.assign(p); }

// An overlong path does not stop the record from being made: it is reported on stderr and the
// other fields are filled as usual. Callers who want a refusal use make_checked.
ResourceInfo ResourceInfo::make(std::uint16_t resource_id, std::string_view path, std::uint8_t access,
                                std::uint16_t schema_id, ResourcePriority default_priority) {
  ResourceInfo r;
  r.resource_id = resource_id;
  if (!r.set_path(path)) {
    auto line = fmt::format("[kivo_core] ResourceInfo::new: path '{}' (len={}) exceeds 32 chars, storing empty\n", path,
                            path.size());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  r.access = access;
  r.schema_id = schema_id;
  r.default_priority = default_priority;
  r.internal = false;
  return r;
}

std::optional<ResourceInfo> ResourceInfo::make_checked(std::uint16_t resource_id, std::string_view path,
                                                       std::uint8_t access, std::uint16_t schema_id,
                                                       ResourcePriority default_priority) {
  // Tested before make, so a refused path prints nothing. The length counts bytes, not characters.
  if (path.size() > kMaxPathLen) return std::nullopt;
  return make(resource_id, path, access, schema_id, default_priority);
}

// Port 0 means there is no endpoint. The address parts are printed in array order, and fmt writes
// the uint8_t values as numbers.
std::optional<std::string> format_ipv4_endpoint(const std::array<std::uint8_t, 4>& a, std::uint16_t port) {
  if (port == 0) return std::nullopt;
  return fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], port);
}

}  // namespace kivo_core
