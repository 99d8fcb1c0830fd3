/*
 * Writes a recording to an MCAP file under a temporary name and gives it its final name once it is
 * closed. create makes the temporary, keeps a duplicate descriptor and hands the sink to
 * create_over, which sets up the writer. Channels are registered first, then messages refer to
 * them by id, and messages_written_ counts the successes. finish closes writer and sink, renames,
 * syncs the directory and compares the counts. If closing or renaming fails, the data stays under
 * the temporary name.
 */
#include "kivo_recording/encoder/mcap_encoder.hpp"

#include "encoder_common.hpp"
#include "kivo_core/files/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

#include "kivo_core/file_ops.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_recording {
namespace {

using namespace encoder_detail;

}  // namespace

std::string mcap_topic(std::string_view channel_name) {
  // A name that already starts with a slash is kept, so none is doubled; "cam" becomes "/cam" and
  // an empty name becomes "/".
  if (channel_name.starts_with('/')) return std::string(channel_name);
  return "/" + std::string(channel_name);
}

McapEncoder::McapEncoder(std::unique_ptr<kivo_mcap::Writer> writer, std::filesystem::path path)
    : writer_(std::move(writer)), path_(std::move(path)) {}

McapEncoder::McapEncoder(McapEncoder&&) noexcept = default;
McapEncoder& McapEncoder::operator=(McapEncoder&&) noexcept = default;

McapEncoder::~McapEncoder() {
  // A moved-from encoder has no writer, and a finished one must not be finished again. The result
  // is discarded here, so a caller who needs it must call finish first.
  if (writer_ && !writer_->finished()) (void)finish();
}

// Closes the descriptor held so far, then takes over the other's and leaves -1 there, so that one
// descriptor has one owner and is closed once.
McapEncoder::HeldFd& McapEncoder::HeldFd::operator=(HeldFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

void McapEncoder::HeldFd::reset() noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

namespace {

kivo::Err<RecordingError> refuse_output(const std::filesystem::path& path, std::string_view why) {
  KIVO_ERROR(log_target::kEncoder, "failed to create MCAP file at {}: {}", lossy_path_text(path), why);
  return kivo::err(
      RecordingError(RecordingError::InvalidConfig{fmt::format("output path '{}' {}", lossy_path_text(path), why)}));
}

}  // namespace

kivo::Result<McapEncoder, RecordingError> McapEncoder::create(const std::filesystem::path& path,
                                                              RecordingCompression compression,
                                                              std::uint64_t chunk_size) {
  // Never opened: a FIFO would block the open, a device or socket is no
  // recording. A symbolic link is replaced by the rename, not followed.
  struct stat st {};
  // If lstat fails, for example because nothing exists there yet, creation goes on.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return refuse_output(path, "is not a regular file");
  }
  const std::filesystem::path staged = kivo_core::temporary_name(path);
  const int fd = kivo_core::create_temporary_file(staged);
  if (fd < 0) {
    // Saved at once, because the logging below may change errno.
    const int os_error = errno;
    KIVO_ERROR(log_target::kEncoder, "failed to create MCAP file at {}: {}", path.string(),
               kivo_mcap::os_error_text(os_error));
    return kivo::err(RecordingError::from_os_error(os_error));
  }
  // Shares the open file description with fd, so the temporary stays open after the sink closes
  // its own descriptor, until finish has renamed the file.
  HeldFd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  // For a bare name such as run.mcap the parent path is empty, so the current directory is
  // searched.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Another recording of the path holds a temporary of its own beside it.
  bool in_use = false;
  // For /data/run.mcap this looks in /data for names that start with ".run.mcap." and end in
  // ".tmp". Our own temporary exists by now, so an encoder starting at the same time can find it
  // too.
  kivo_core::visit_temporaries(dir, "." + path.filename().string() + ".", ".tmp",
                               [&](const std::filesystem::path& p, kivo_core::TemporaryState state) {
                                 // Our own temporary fits the pattern as well and must not count
                                 // as another recording.
                                 if (state == kivo_core::TemporaryState::Held && p.filename() != staged.filename()) {
                                   in_use = true;
                                 }
                               });
  if (in_use) {
    kivo_core::file_ops().close(fd);
    kivo_core::file_ops().unlink(staged.c_str());
    return refuse_output(path, "is in use by another recording");
  }
  // A wider search, over temporaries of any recording in the directory. Those left behind are only
  // reported, not removed, since they may hold data.
  kivo_core::visit_temporaries(dir, ".", ".tmp", [](const std::filesystem::path& p, kivo_core::TemporaryState state) {
    if (state == kivo_core::TemporaryState::Unheld) {
      KIVO_WARN(log_target::kEncoder, "unfinished recording left by a process that ended: {}", lossy_path_text(p));
    }
  });
  auto encoder = create_over(std::make_unique<kivo_mcap::FileSink>(fd, true), path, compression, chunk_size);
  if (!encoder.ok()) {
    // No recording has started in it yet, so the temporary is removed rather than kept.
    kivo_core::file_ops().unlink(staged.c_str());
    return encoder;
  }
  // A non-empty staged_ is what makes finish rename. An encoder made by create_over alone leaves
  // it empty and skips that step.
  encoder->staged_ = staged;
  encoder->staged_lock_ = std::move(lock);
  return encoder;
}

kivo::Result<McapEncoder, RecordingError> McapEncoder::create_over(std::unique_ptr<kivo_mcap::ByteSink> sink,
                                                                   const std::filesystem::path& path,
                                                                   RecordingCompression compression,
                                                                   std::uint64_t chunk_size) {
  kivo_mcap::WriterOptions options;
  options.compression = to_mcap_compression(compression);
  options.chunk_size = chunk_size;
  // Works together with close_old_chunk, which on a tick asks the writer to close a chunk that is
  // due.
  options.chunk_age_limit = kChunkAgeLimit;
  auto writer = kivo_mcap::Writer::create(std::move(sink), std::move(options));
  if (!writer.ok()) {
    KIVO_ERROR(log_target::kEncoder, "failed to initialize MCAP writer: {}", writer.error().to_string());
    return kivo::err(RecordingError::from_mcap(writer.error()));
  }
  return McapEncoder(std::move(writer).value(), path);
}

kivo::Result<std::uint16_t, RecordingError> McapEncoder::register_channel(std::string_view name,
                                                                          std::string_view schema_encoding,
                                                                          std::string_view schema_text) {
  const std::string topic = mcap_topic(name);
  // The schema comes first because the channel is added with its id; both carry the topic as their
  // name.
  const auto schema = writer_->add_schema(
      topic, schema_encoding,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(schema_text.data()), schema_text.size()));
  if (!schema.ok()) {
    KIVO_ERROR(log_target::kEncoder, "failed to add schema for topic '{}': {}", topic, schema.error().to_string());
    return kivo::err(RecordingError::from_mcap(schema.error()));
  }
  const auto channel = writer_->add_channel(*schema, topic, "json", {});
  if (!channel.ok()) {
    KIVO_ERROR(log_target::kEncoder, "failed to add channel for topic '{}': {}", topic, channel.error().to_string());
    return kivo::err(RecordingError::from_mcap(channel.error()));
  }
  KIVO_DEBUG(log_target::kEncoder, "registered channel '{}' with channel_id={}, schema_id={}", topic, *channel,
             *schema);
  // finish builds its per-channel counts from this map, so messages counted under a channel
  // missing here would fail its sum check.
  channel_topics_.insert_or_assign(*channel, topic);
  return *channel;
}

kivo::Result<kivo::Unit, RecordingError> McapEncoder::write_metadata(
    std::string_view name, const std::map<std::string, std::string>& metadata) {
  const auto r = writer_->write_metadata(name, metadata);
  if (!r.ok()) {
    KIVO_ERROR(log_target::kEncoder, "failed to write metadata '{}': {}", name, r.error().to_string());
    return kivo::err(RecordingError::from_mcap(r.error()));
  }
  KIVO_DEBUG(log_target::kEncoder, "wrote metadata '{}' with {} entries", name, metadata.size());
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, RecordingError> McapEncoder::write_message(std::uint16_t channel_id, std::uint64_t log_time_ns,
                                                                    std::uint64_t publish_time_ns,
                                                                    std::span<const std::uint8_t> data) {
  kivo_mcap::Message message;
  message.channel_id = channel_id;
  // One sequence runs over all channels and wraps at 2^32. A failed write does not advance it, so
  // the next message reuses the number.
  message.sequence = static_cast<std::uint32_t>(messages_written_);
  message.log_time = log_time_ns;
  message.publish_time = publish_time_ns;
  message.data = data;
  const auto r = writer_->write_message(message);
  if (!r.ok()) {
    // A failed output is told once, by the encoder task.
    if (!writer_->output_failed())
      KIVO_ERROR(log_target::kEncoder, "failed to write message to channel {} at log_time={}: {}", channel_id,
                 log_time_ns, r.error().to_string());
    return kivo::err(RecordingError::from_mcap(r.error()));
  }
  ++messages_written_;
  return kivo::Unit{};
}

kivo::Result<FinishReport, RecordingError> McapEncoder::finish() {
  const std::uint64_t n = messages_written_;
  auto statistics = writer_->finish();
  if (!statistics.ok()) {
    if (!output_error_) {
      KIVO_ERROR(log_target::kEncoder, "failed to finish MCAP writer: {}", statistics.error().to_string());
      if (!staged_.empty())
        KIVO_ERROR(log_target::kEncoder, "unfinished recording kept at {}", lossy_path_text(staged_));
    }
    return kivo::err(RecordingError::from_mcap(statistics.error()));
  }
  if (auto sink = writer_->take_sink()) {
    // The writer has flushed its sink while finishing; this writes out
    // anything left and closes the file, whose failure is a failed write.
    if (const auto closed = sink->close(); !closed.ok()) {
      const auto* file = dynamic_cast<const kivo_mcap::FileSink*>(sink.get());
      // The system's error is returned when the sink is a file and has recorded one; otherwise the
      // sink's own error is.
      if (file != nullptr && file->os_error() != 0) return kivo::err(RecordingError::from_os_error(file->os_error()));
      return kivo::err(RecordingError::from_mcap(closed.error()));
    }
  }
  if (!staged_.empty()) {
    // Done only after the close has succeeded, so a failed close leaves the final name untouched.
    // An existing file at path_ is replaced in one step.
    if (kivo_core::file_ops().rename(staged_.c_str(), path_.c_str()) != 0) {
      const int os_error = errno;
      KIVO_ERROR(log_target::kEncoder, "failed to move the finished recording {} to {}: {}", lossy_path_text(staged_),
                 lossy_path_text(path_), kivo_mcap::os_error_text(os_error));
      return kivo::err(RecordingError::from_os_error(os_error));
    }
    // Released after the rename, so the temporary is held for as long as it bears its temporary
    // name.
    staged_lock_.reset();
    staged_.clear();
    // The new name is sure to survive a power loss only once the directory itself is synced.
    kivo_core::sync_directory(path_.has_parent_path() ? path_.parent_path() : std::filesystem::path("."));
  }
  const kivo_mcap::Statistics& stats = *statistics;
  FinishReport report;
  std::uint64_t sum = 0;
  for (const auto& [id, topic] : channel_topics_) {
    const auto count = stats.channel_message_counts.find(id);
    const std::uint64_t c = count == stats.channel_message_counts.end() ? 0 : count->second;
    sum += c;
    report.channels.push_back(ChannelSummary{topic, c, id});
  }
  std::sort(report.channels.begin(), report.channels.end(),
            [](const ChannelSummary& a, const ChannelSummary& b) { return a.channel_id < b.channel_id; });
  // Both the writer's total and the sum over registered channels must equal our own count: with 10
  // written, a sum of 9 is an error, even though the file already has its final name.
  if (stats.message_count != n || sum != n) {
    return kivo::err(RecordingError::McapFinish{"writer message count mismatch"});
  }
  std::error_code ec;
  // Read from path_, so this must follow the rename.
  const std::uintmax_t size = std::filesystem::file_size(path_, ec);
  if (ec) {
    KIVO_ERROR(log_target::kEncoder, "failed to read file size for {}: {}", lossy_path_text(path_),
               kivo_mcap::os_error_text(ec.value()));
    return kivo::err(RecordingError::Io{ec});
  }
  KIVO_INFO(log_target::kEncoder, "MCAP recording finished: {} frames, {} bytes at {}", n, size,
            lossy_path_text(path_));
  report.file_size_bytes = static_cast<std::uint64_t>(size);
  report.messages_written = n;
  return report;
}

}  // namespace kivo_recording
