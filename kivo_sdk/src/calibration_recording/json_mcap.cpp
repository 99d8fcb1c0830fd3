/*
 * Writes JSON messages into an LZ4-compressed MCAP file. JsonMcapFile holds both the descriptor
 * and the writer, whose sink uses that same descriptor, so the writer has to go before the
 * descriptor is closed. The order of use is create, channels registered on the writer, messages
 * and metadata, then finish, which is the one path that syncs to disk and reports an error from
 * closing.
 */
#include "kivo_sdk/calibration_recording/json_mcap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kivo_core/file_ops.hpp"
#include "kivo_mcap/sink.hpp"
#include "kivo_sdk/calibration_recording/names.hpp"
#include "kivo_sdk/calibration_recording/private_dir.hpp"

namespace kivo_sdk::calibration_recording {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

CalibrationRecordingError mcap_error(const kivo_mcap::McapError& e) {
  return CalibrationRecordingError::Mcap{kivo_mcap::error_chain_text(e)};
}

// Adds a schema and then a channel that refers to it, both under the topic with a leading slash,
// and returns the channel id that messages carry. Nothing is added to the writer when the schema
// document is missing or cannot be turned into text.
kivo::Result<std::uint16_t, CalibrationRecordingError> register_json_channel_for(kivo_mcap::Writer& writer,
                                                                                 std::string_view topic,
                                                                                 kivo_core::SchemaId schema_id,
                                                                                 SchemaDocuments documents) {
  const std::string channel_topic = with_leading_slash(topic);
  const auto doc = documents(schema_id);
  if (!doc) {
    return kivo::err(CalibrationRecordingError::Protocol{
        fmt::format("JSON schema is unavailable for schema id {:#06x}", static_cast<unsigned>(schema_id))});
  }
  auto data = kivo_core::json_schema_text(*doc);
  if (!data) return kivo::err(CalibrationRecordingError::Json{data.error()});
  auto schema = writer.add_schema(channel_topic, "jsonschema", bytes_of(*data));
  if (!schema) return kivo::err(mcap_error(schema.error()));
  auto channel = writer.add_channel(*schema, channel_topic, "json", {});
  if (!channel) return kivo::err(mcap_error(channel.error()));
  return *channel;
}

JsonMcapFile::JsonMcapFile(std::filesystem::path path, int fd, std::unique_ptr<kivo_mcap::Writer> writer)
    : path_(std::move(path)), fd_(fd), writer_(std::move(writer)) {}

// The source is left with fd_ at -1 and no writer, so its destructor closes nothing.
JsonMcapFile::JsonMcapFile(JsonMcapFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      writer_(std::move(o.writer_)),
      sequence_(o.sequence_),
      last_log_time_(o.last_log_time_) {}

JsonMcapFile& JsonMcapFile::operator=(JsonMcapFile&& o) noexcept {
  if (this != &o) {
    // This object's own file is let go first, writer before descriptor, because an unfinished
    // writer still writes its ending through fd_.
    writer_.reset();
    if (fd_ >= 0) kivo_core::file_ops().close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    writer_ = std::move(o.writer_);
    sequence_ = o.sequence_;
    last_log_time_ = o.last_log_time_;
  }
  return *this;
}

// An unfinished writer finishes its file as it goes (ignoring errors); the
// file is then closed without a flush to disk.
JsonMcapFile::~JsonMcapFile() {
  writer_.reset();
  if (fd_ >= 0) kivo_core::file_ops().close(fd_);
}

kivo::Result<JsonMcapFile, CalibrationRecordingError> JsonMcapFile::create(const std::filesystem::path& path) {
  const int fd = KIVO_TRY(create_exclusive(path));
  kivo_mcap::WriterOptions options;
  options.compression = kivo_mcap::Compression::Lz4;
  options.chunk_size = kChunkSize;
  auto writer = kivo_mcap::Writer::create(std::make_unique<kivo_mcap::FileSink>(fd, false), options);
  if (!writer) {
    // No JsonMcapFile exists yet to own fd, so it is closed here.
    kivo_core::file_ops().close(fd);
    return kivo::err(mcap_error(writer.error()));
  }
  return JsonMcapFile(path, fd, std::move(*writer));
}

kivo::Result<kivo::Unit, CalibrationRecordingError> JsonMcapFile::write(std::uint16_t channel, std::uint64_t log_time,
                                                                        std::string_view json) {
  // Log times never go backwards in the file: after a message at 500, one stamped 480 is written
  // as 500. sequence_ and last_log_time_ move on only after a successful write, so a failed one
  // uses up no number.
  const std::uint64_t t = std::max(log_time, last_log_time_);
  auto r = writer_->write_message(kivo_mcap::Message{channel, sequence_, t, t, bytes_of(json)});
  if (!r) return kivo::err(mcap_error(r.error()));
  ++sequence_;
  last_log_time_ = t;
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, CalibrationRecordingError> JsonMcapFile::metadata(std::string_view name,
                                                                           const kivo_mcap::MetadataMap& entries) {
  auto r = writer_->write_metadata(name, entries);
  if (!r) return kivo::err(mcap_error(r.error()));
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, CalibrationRecordingError> JsonMcapFile::finish() {
  auto r = writer_->finish();
  if (!r) return kivo::err(mcap_error(r.error()));
  writer_->take_sink().reset();  // its buffer is out: finish flushed it
  auto& ops = kivo_core::file_ops();
  // On a failed sync fd_ stays set, and the destructor closes it.
  if (ops.fsync(fd_) != 0) return kivo::err(io_error(errno));
  // fd_ becomes -1 before the result is known, so the destructor does not close the descriptor
  // again even if close fails.
  const int closed = ops.close(std::exchange(fd_, -1));
  if (closed != 0) return kivo::err(io_error(errno));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::calibration_recording
