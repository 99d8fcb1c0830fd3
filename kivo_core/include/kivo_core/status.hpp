// Values shared by the device protocol's two ends: response status codes,
// frame-codec errors and the resource descriptor of a device capability.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/bounded.hpp"

namespace kivo_core {

// Numbered as on the wire; names and texts are declared in status_code.def.
enum class StatusCode : std::uint16_t {
#define KIVO_ERROR_DEF "kivo_core/status_code.def"
#include "kivo_core/error_def/enum_declare.inc"
#undef KIVO_ERROR_DEF
};

// A received status number: values 22 and above read as InternalError.
constexpr StatusCode status_from_u16(std::uint16_t v) noexcept {
  return v < 22 ? static_cast<StatusCode>(v) : StatusCode::InternalError;
}
std::string_view to_string(StatusCode s) noexcept;
// The enumerator's name, e.g. "SessionAlreadyExists".
std::string_view debug_name(StatusCode s) noexcept;

// Names and texts are declared in codec_error.def.
enum class CodecError : std::uint8_t {
#define KIVO_ERROR_DEF "kivo_core/codec_error.def"
#include "kivo_core/error_def/enum_declare.inc"
#undef KIVO_ERROR_DEF
};
std::string_view to_string(CodecError e) noexcept;
// The enumerator's name, e.g. "BufferTooSmall".
std::string_view debug_name(CodecError e) noexcept;

// Default priority of a resource, carried as its number 0-4.
enum class ResourcePriority : std::uint8_t {
  Lowest = 0,
  Low = 1,
  Normal = 2,
  High = 3,
  Highest = 4,
};
// None for 5 and above.
std::optional<ResourcePriority> priority_from_u8(std::uint8_t v) noexcept;

namespace access {
inline constexpr std::uint8_t kGet = 1;
inline constexpr std::uint8_t kSet = 2;
inline constexpr std::uint8_t kSubscribe = 4;
inline constexpr std::uint8_t kPublish = 8;
inline constexpr std::uint8_t kExecute = 16;
}  // namespace access

// One resource of a device capability. The path lives in a fixed 32-byte room.
struct ResourceInfo {
  static constexpr std::size_t kMaxPathLen = 32;

  std::uint16_t resource_id = 0;
  schemas::BoundedString<kMaxPathLen> path_text;
  std::uint8_t access = 0;
  std::uint16_t schema_id = 0;
  ResourcePriority default_priority = ResourcePriority::Normal;
  bool internal = false;

  // Never fails: a path longer than 32 bytes is stored empty and reported on
  // standard error.
  static ResourceInfo make(std::uint16_t resource_id, std::string_view path, std::uint8_t access,
                           std::uint16_t schema_id, ResourcePriority default_priority);
  // Refuses a path longer than 32 bytes instead.
  static std::optional<ResourceInfo> make_checked(std::uint16_t resource_id, std::string_view path, std::uint8_t access,
                                                  std::uint16_t schema_id, ResourcePriority default_priority);
  // Replaces the path; false (path unchanged) when it does not fit.
  bool set_path(std::string_view path) noexcept;

  std::string_view path() const noexcept { return path_text.view(); }
  bool can(std::uint8_t op) const noexcept { return (access & op) != 0; }

  bool operator==(const ResourceInfo& o) const noexcept {
    return resource_id == o.resource_id && path() == o.path() && access == o.access && schema_id == o.schema_id &&
           default_priority == o.default_priority && internal == o.internal;
  }
};

// "a.b.c.d:port" of a device's reported endpoint; none when port is 0.
std::optional<std::string> format_ipv4_endpoint(const std::array<std::uint8_t, 4>& addr, std::uint16_t port);

}  // namespace kivo_core
