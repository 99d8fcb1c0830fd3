#include "kivo_core/status.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace kivo_core {

std::string_view to_string(StatusCode s) noexcept {
  static constexpr std::string_view kTexts[] = {
      "Success",          "Internal error",       "Invalid argument",       "Resource not found",
      "Access denied",    "Timeout",              "Unsupported version",    "Session expired",
      "Buffer overflow",  "Stream not found",     "Rate limit exceeded",    "Session limit exceeded",
      "Device busy",      "Serialization failed", "Deserialization failed", "Checksum error",
      "Invalid magic number", "Session not found", "Invalid session",       "Session already exists",
      "Too many streams", "Node offline",
  };
  auto v = static_cast<std::uint16_t>(s);
  return v < std::size(kTexts) ? kTexts[v] : kTexts[1];
}

std::string_view to_string(CodecError e) noexcept {
  static constexpr std::string_view kTexts[] = {
      "Buffer too small", "Insufficient data", "Invalid magic number", "Unsupported protocol version",
      "Checksum error",   "Payload too large", "Serialization error",  "Deserialization error",
  };
  auto v = static_cast<std::uint8_t>(e);
  return v < std::size(kTexts) ? kTexts[v] : "Unknown codec error";
}

std::string_view debug_name(StatusCode s) noexcept {
  static constexpr std::string_view kNames[] = {
      "Success",          "InternalError",   "InvalidArgument",      "ResourceNotFound", "AccessDenied",
      "Timeout",          "UnsupportedVersion", "SessionExpired",    "BufferOverflow",   "StreamNotFound",
      "RateLimitExceeded", "SessionLimitExceeded", "DeviceBusy",     "SerializeFailed",  "DeserializeFailed",
      "ChecksumError",    "InvalidMagic",    "SessionNotFound",      "InvalidSession",   "SessionAlreadyExists",
      "TooManyStreams",   "NodeOffline",
  };
  auto v = static_cast<std::uint16_t>(s);
  return v < std::size(kNames) ? kNames[v] : kNames[1];
}

std::string_view debug_name(CodecError e) noexcept {
  static constexpr std::string_view kNames[] = {
      "BufferTooSmall",  "InsufficientData", "InvalidMagic",   "UnsupportedVersion",
      "ChecksumError",   "PayloadTooLarge",  "SerializeError", "DeserializeError",
  };
  auto v = static_cast<std::uint8_t>(e);
  return v < std::size(kNames) ? kNames[v] : "Unknown";
}

std::optional<ResourcePriority> priority_from_u8(std::uint8_t v) noexcept {
  if (v > 4) return std::nullopt;
  return static_cast<ResourcePriority>(v);
}

bool ResourceInfo::set_path(std::string_view p) noexcept { return path_text.assign(p); }

ResourceInfo ResourceInfo::make(std::uint16_t resource_id, std::string_view path, std::uint8_t access,
                                std::uint16_t schema_id, ResourcePriority default_priority) {
  ResourceInfo r;
  r.resource_id = resource_id;
  if (!r.set_path(path)) {
    auto line = fmt::format("[kivo_core] ResourceInfo::new: path '{}' (len={}) exceeds 32 chars, storing empty\n",
                            path, path.size());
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
  if (path.size() > kMaxPathLen) return std::nullopt;
  return make(resource_id, path, access, schema_id, default_priority);
}

std::optional<std::string> format_ipv4_endpoint(const std::array<std::uint8_t, 4>& a, std::uint16_t port) {
  if (port == 0) return std::nullopt;
  return fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], port);
}

}  // namespace kivo_core
