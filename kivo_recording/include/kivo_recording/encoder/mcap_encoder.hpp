// McapEncoder: the recording's MCAP file and the writer over it. The recorder
// start lays the file out with it (channels, metadata); the encoder task then
// owns it alone and adds the messages. No lock guards it.
//
// Every MCAP channel gets a schema of its own, named after its topic, so the
// k-th registered channel has channel ID k and schema ID k even when channels
// share a schema text. The topic is the channel name when that starts with
// "/", else "/" and the name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_mcap/writer.hpp"
#include "kivo_recording/config/recording_config.hpp"
#include "kivo_recording/error/recording_error.hpp"

namespace kivo_recording {

class McapEncoder {
 public:
  // Creates (or replaces) the file at `path` and starts the MCAP writer over
  // it, through an 8 KiB write buffer.
  static kivo::Result<McapEncoder, RecordingError> create(const std::filesystem::path& path,
                                                          RecordingCompression compression, std::uint64_t chunk_size);

  // Registers a schema (the topic as name, `schema_encoding`, `schema_text`)
  // and a channel with message encoding "json"; gives the channel ID.
  kivo::Result<std::uint16_t, RecordingError> register_channel(std::string_view name, std::string_view schema_encoding,
                                                               std::string_view schema_text);

  // One Metadata record (outside chunks).
  kivo::Result<kivo::Unit, RecordingError> write_metadata(std::string_view name,
                                                          const std::map<std::string, std::string>& metadata);

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t messages_written() const noexcept { return messages_written_; }
  kivo_mcap::Writer& writer() noexcept { return *writer_; }

 private:
  McapEncoder(std::unique_ptr<kivo_mcap::Writer> writer, std::filesystem::path path);

  std::unique_ptr<kivo_mcap::Writer> writer_;
  std::filesystem::path path_;
  std::uint64_t messages_written_ = 0;
};

// The MCAP topic of a channel name.
std::string mcap_topic(std::string_view channel_name);

}  // namespace kivo_recording
