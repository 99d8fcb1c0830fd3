#include "kivo_recording/encoder/mcap_encoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>

#include "kivo_rt/log.hpp"

namespace kivo_recording {
namespace {

constexpr std::string_view kEncoderLogTarget = "kivo_recording::encoder";

}  // namespace

std::string mcap_topic(std::string_view channel_name) {
  if (channel_name.starts_with('/')) return std::string(channel_name);
  return "/" + std::string(channel_name);
}

McapEncoder::McapEncoder(std::unique_ptr<kivo_mcap::Writer> writer, std::filesystem::path path)
    : writer_(std::move(writer)), path_(std::move(path)) {}

kivo::Result<McapEncoder, RecordingError> McapEncoder::create(const std::filesystem::path& path,
                                                              RecordingCompression compression,
                                                              std::uint64_t chunk_size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int os_error = errno;
    KIVO_ERROR(kEncoderLogTarget, "failed to create MCAP file at {}: {}", path.string(),
               kivo_mcap::os_error_text(os_error));
    return kivo::err(RecordingError::from_os_error(os_error));
  }
  kivo_mcap::WriterOptions options;
  options.compression = to_mcap_compression(compression);
  options.chunk_size = chunk_size;
  auto writer = kivo_mcap::Writer::create(std::make_unique<kivo_mcap::FileSink>(fd, true), std::move(options));
  if (!writer.ok()) {
    KIVO_ERROR(kEncoderLogTarget, "failed to initialize MCAP writer: {}", writer.error().to_string());
    return kivo::err(RecordingError::from_mcap(writer.error()));
  }
  return McapEncoder(std::move(writer).value(), path);
}

kivo::Result<std::uint16_t, RecordingError> McapEncoder::register_channel(std::string_view name,
                                                                          std::string_view schema_encoding,
                                                                          std::string_view schema_text) {
  const std::string topic = mcap_topic(name);
  const auto schema = writer_->add_schema(
      topic, schema_encoding,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(schema_text.data()), schema_text.size()));
  if (!schema.ok()) {
    KIVO_ERROR(kEncoderLogTarget, "failed to add schema for topic '{}': {}", topic, schema.error().to_string());
    return kivo::err(RecordingError::from_mcap(schema.error()));
  }
  const auto channel = writer_->add_channel(*schema, topic, "json", {});
  if (!channel.ok()) {
    KIVO_ERROR(kEncoderLogTarget, "failed to add channel for topic '{}': {}", topic, channel.error().to_string());
    return kivo::err(RecordingError::from_mcap(channel.error()));
  }
  KIVO_DEBUG(kEncoderLogTarget, "registered channel '{}' with channel_id={}, schema_id={}", topic, *channel, *schema);
  return *channel;
}

kivo::Result<kivo::Unit, RecordingError> McapEncoder::write_metadata(
    std::string_view name, const std::map<std::string, std::string>& metadata) {
  const auto r = writer_->write_metadata(name, metadata);
  if (!r.ok()) {
    KIVO_ERROR(kEncoderLogTarget, "failed to write metadata '{}': {}", name, r.error().to_string());
    return kivo::err(RecordingError::from_mcap(r.error()));
  }
  KIVO_DEBUG(kEncoderLogTarget, "wrote metadata '{}' with {} entries", name, metadata.size());
  return kivo::Unit{};
}

}  // namespace kivo_recording
