// The flash-log protocol of the second-generation hand: the snapshot head,
// the chunk request and the four forms of a chunk reply, and the log entry
// each frame of the snapshot's byte stream carries. All integers are
// little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo_sdk::flashlog {

inline constexpr std::size_t kHeadBytes = 20;
inline constexpr std::size_t kRequestBytes = 10;
inline constexpr std::size_t kEchoBytes = 10;
inline constexpr std::size_t kFrameHeaderBytes = 10;
inline constexpr std::uint16_t kMaxChunkLength = 1024;

// Chunk status values; no other value is defined.
inline constexpr std::uint8_t kStatusLegacyOk = 0;  // the legacy form, read as kStatusOk
inline constexpr std::uint8_t kStatusOk = 1;
inline constexpr std::uint8_t kStatusOffsetOutOfRange = 253;
inline constexpr std::uint8_t kStatusSnapshotInvalidated = 254;
inline constexpr std::uint8_t kStatusDeviceError = 255;

struct FlashLogHead {
  std::uint32_t snapshot_id = 0;
  std::uint32_t byte_count = 0;
  std::uint32_t reserved_a = 0;  // bytes 8-11, not used by the export
  std::uint64_t reserved_b = 0;  // bytes 12-19, not used by the export

  // Exactly kHeadBytes bytes, else nothing.
  static std::optional<FlashLogHead> from_le_bytes(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, kHeadBytes> to_le_bytes() const;
};

struct FlashLogChunkRequest {
  std::uint32_t snapshot_id = 0;
  std::uint32_t offset = 0;
  std::uint16_t length = 0;

  std::array<std::uint8_t, kRequestBytes> to_le_bytes() const;
  // Exactly kRequestBytes bytes, else nothing.
  static std::optional<FlashLogChunkRequest> from_le_bytes(std::span<const std::uint8_t> bytes);
  bool operator==(const FlashLogChunkRequest&) const = default;
};

// A chunk reply as read from its byte list: the legacy form (status byte 0,
// read as OK, no echo), the short status form (one byte, no echo) or the full
// form (status, echo, payload).
struct FlashLogChunkReply {
  std::uint8_t status = 0;
  std::optional<FlashLogChunkRequest> echo;
  std::vector<std::uint8_t> payload;
  bool legacy = false;

  // Nothing for a malformed reply: empty; 2 to 10 bytes not starting with 0;
  // one byte 1.
  static std::optional<FlashLogChunkReply> parse(std::span<const std::uint8_t> bytes);
};

// The three forms as a device writes them.
std::vector<std::uint8_t> encode_full_reply(std::uint8_t status, const FlashLogChunkRequest& echo,
                                            std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_legacy_reply(std::span<const std::uint8_t> payload);

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "Trace" to "Error".
const char* level_name(LogLevel level) noexcept;

struct LogEntry {
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string message;

  // Postcard: the level as a varint (0-4), then the two texts.
  static std::optional<LogEntry> decode(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> encode() const;
};

// One frame of a snapshot's byte stream: timestamp_ms, the body's length and
// the body.
std::vector<std::uint8_t> encode_frame(std::uint64_t timestamp_ms, std::span<const std::uint8_t> body);

// One output line with its '\n': the timestamp as a number, the level name,
// target and message as JSON strings.
std::string format_entry_line(std::uint64_t timestamp_ms, const LogEntry& entry);

}  // namespace kivo_sdk::flashlog
