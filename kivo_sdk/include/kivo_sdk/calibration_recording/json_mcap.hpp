// One MCAP file of a calibration run's recording (full.mcap or a step
// file): created exclusively (0600, no symbolic link followed), chunked in
// 4 MiB LZ4 chunks, with JSON channels whose schemas are the message types'
// JSON Schema documents, and fsynced when finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/json_schema.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_mcap/writer.hpp"
#include "kivo_sdk/calibration_recording/recording_error.hpp"

namespace kivo_sdk::calibration_recording {

inline constexpr std::uint64_t kChunkSize = 4 * 1024 * 1024;

// The writer's error as the recording's: "calibration recording MCAP error: {}".
CalibrationRecordingError mcap_error(const kivo_mcap::McapError& e);

// Adds a schema named after the channel topic (`with_leading_slash`), of
// encoding "jsonschema" holding the JSON Schema document of `schema_id`, and
// a "json" channel of that topic on it without metadata. The channel ID.
// `documents` finds the document (the catalogue's unless a test gives one).
using SchemaDocuments = std::optional<nlohmann::json> (*)(kivo_core::SchemaId);
kivo::Result<std::uint16_t, CalibrationRecordingError> register_json_channel_for(
    kivo_mcap::Writer& writer, std::string_view topic, kivo_core::SchemaId schema_id,
    SchemaDocuments documents = kivo_core::json_schema_for_id);
template <class T>
kivo::Result<std::uint16_t, CalibrationRecordingError> register_json_channel(kivo_mcap::Writer& writer,
                                                                             std::string_view topic) {
  return register_json_channel_for(writer, topic, kivo_core::schema_id_of<T>);
}

class JsonMcapFile {
 public:
  // Creates the file; it must not exist.
  static kivo::Result<JsonMcapFile, CalibrationRecordingError> create(const std::filesystem::path& path);
  JsonMcapFile(JsonMcapFile&&) noexcept;
  JsonMcapFile& operator=(JsonMcapFile&&) noexcept;
  ~JsonMcapFile();

  kivo_mcap::Writer& writer() { return *writer_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // With the file's running sequence number and a log time (also the
  // publish time) raised to the last one written, so that log times never
  // decrease.
  kivo::Result<kivo::Unit, CalibrationRecordingError> write(std::uint16_t channel, std::uint64_t log_time,
                                                            std::string_view json);
  kivo::Result<kivo::Unit, CalibrationRecordingError> metadata(std::string_view name,
                                                               const kivo_mcap::MetadataMap& entries);
  // Finishes the MCAP file and flushes it to disk.
  kivo::Result<kivo::Unit, CalibrationRecordingError> finish();

 private:
  JsonMcapFile(std::filesystem::path path, int fd, std::unique_ptr<kivo_mcap::Writer> writer);

  std::filesystem::path path_;
  int fd_ = -1;
  std::unique_ptr<kivo_mcap::Writer> writer_;
  std::uint32_t sequence_ = 0;
  std::uint64_t last_log_time_ = 0;
};

}  // namespace kivo_sdk::calibration_recording
