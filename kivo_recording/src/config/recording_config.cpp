/*
 * Turns a recording's compression choice into text and into the MCAP writer's own enum, and builds
 * the list of channels while refusing incomplete or repeated entries.
 */
#include "kivo_recording/config/recording_config.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kivo_recording {

std::string_view to_string(RecordingCompression c) noexcept {
  switch (c) {
    case RecordingCompression::Lz4: return "Lz4";
    case RecordingCompression::Zstd: return "Zstd";
    case RecordingCompression::None: return "None";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "None";
}

kivo_mcap::Compression to_mcap_compression(RecordingCompression c) noexcept {
  switch (c) {
    case RecordingCompression::Lz4: return kivo_mcap::Compression::Lz4;
    case RecordingCompression::Zstd: return kivo_mcap::Compression::Zstd;
    case RecordingCompression::None: return kivo_mcap::Compression::None;
  }
  return kivo_mcap::Compression::None;
}

RecordingConfig::RecordingConfig(std::uint64_t chunk_size_, RecordingCompression compression_)
    : chunk_size(chunk_size_), compression(compression_) {}

kivo::Result<kivo::Unit, RecordingError> RecordingConfig::add_channel(ChannelConfig channel) {
  if (channel.scope == ChannelScope::Device && !channel.device_sn) {
    return kivo::err(
        RecordingError::InvalidConfig{fmt::format("channel '{}' has Device scope but no device_sn", channel.name)});
  }
  // An exact, linear comparison with the channels added so far. It comes before the push, so a
  // refused channel leaves the list as it was.
  if (std::ranges::any_of(channels, [&](const ChannelConfig& c) { return c.name == channel.name; })) {
    return kivo::err(RecordingError::DuplicateChannel{std::move(channel.name)});
  }
  channels.push_back(std::move(channel));
  return kivo::Unit{};
}

}  // namespace kivo_recording
