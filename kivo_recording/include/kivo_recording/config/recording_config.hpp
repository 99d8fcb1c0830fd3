// What a recording records: its channels in order, the MCAP chunk size, the
// chunk compression and the channels taken from observed publications. The
// output path and the devices are handed to the start beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_mcap/writer.hpp"
#include "kivo_recording/error/recording_error.hpp"

namespace kivo_recording {

// Chunk compression; the byte is the C option's value.
enum class RecordingCompression : std::uint8_t { Lz4 = 0, Zstd = 1, None = 2 };

// "Lz4", "Zstd", "None" (also the `compression` entry of the recording's
// metadata).
std::string_view to_string(RecordingCompression c) noexcept;
// The MCAP writer's chunk compression, at the compressor's default level.
kivo_mcap::Compression to_mcap_compression(RecordingCompression c) noexcept;

// Where a channel's data comes from: one device (named by device_sn), or a
// global topic recorded under the pseudo device "__global__". Any byte other
// than 0 counts as Global.
enum class ChannelScope : std::uint8_t { Device = 0, Global = 1 };

constexpr ChannelScope channel_scope_from_byte(std::uint8_t b) noexcept {
  return b == 0 ? ChannelScope::Device : ChannelScope::Global;
}

struct ChannelConfig {
  // Unique within a configuration (byte for byte); the MCAP topic is made
  // from it.
  std::string name;
  // Topic path to record; the name when absent.
  std::optional<std::string> topic;
  // Serial number of the device; required for Device scope.
  std::optional<std::string> device_sn;
  // Expected message rate; 0 for none.
  std::uint32_t expected_rate_hz = 0;
  std::uint16_t schema_id = 0;
  ChannelScope scope = ChannelScope::Device;
};

// The chunk size the C interface applies when the caller gives none (4 MiB).
inline constexpr std::uint64_t kDefaultChunkSize = 4'194'304;
// The largest chunk size a recording starts with (64 MiB): a chunk is held
// in memory until it is closed, and nothing of it is on disk before.
inline constexpr std::uint64_t kMaxChunkSize = 64ULL << 20;

class RecordingConfig {
 public:
  RecordingConfig(std::uint64_t chunk_size, RecordingCompression compression);

  // Appends the channel after two checks, in this order: a Device channel
  // needs a device_sn (InvalidConfig), and its name must be new
  // (DuplicateChannel). On failure the configuration is unchanged.
  kivo::Result<kivo::Unit, RecordingError> add_channel(ChannelConfig channel);

  // In the order added: the MCAP registration order, so the channel IDs.
  std::vector<ChannelConfig> channels;
  std::uint64_t chunk_size;
  RecordingCompression compression;
  // Device channels recorded from what clients publish to the device.
  std::unordered_set<std::string> published_channels;
};

}  // namespace kivo_recording
