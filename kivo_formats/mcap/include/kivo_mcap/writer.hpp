// The MCAP writer: a recording file laid out as the published MCAP format
// (major version 0) over a byte sink.
//
//   magic, Header, data section (chunks with their Message Index records,
//   Metadata records), Data End, summary (Schemas, Channels, Statistics,
//   Metadata Index, Chunk Index), Summary Offsets, Footer, magic
//
// Schemas, channels and messages go into chunks, compressed as LZ4 frames,
// with Zstandard or not at all; a chunk is closed once its records reach the
// chunk size, once its first record is older than the chunk age limit (when
// one is set; checked at each write and by close_chunk_if_due()), and before
// a Metadata record. The chunks, the data section and the summary carry
// CRC-32 checksums.
//
// What is written reaches the sink's file at once: the Header at create, a
// Metadata record when written, each chunk with its Message Index records
// when it is closed (the write thread flushes the sink after it). A process
// killed while writing leaves a file that a streaming reader reads up to the
// last chunk closed.
//
// Schemas and channels are numbered separately from 1 in order of first
// registration; registering identical content again gives its ID back.
//
// The first failure of the sink sticks: the call that meets it (for a chunk in
// flight, the next call after its failure) and every later write,
// registration and finish fail with the same error, so a file that lost a
// chunk never ends in a summary. Errors of the call itself (a message to an
// unregistered channel) leave the writer usable. Destroying a writer that has
// not finished finishes the file, ignoring any error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_mcap/compression.hpp"
#include "kivo_mcap/error.hpp"
#include "kivo_mcap/sink.hpp"

namespace kivo_mcap {

struct WriterOptions {
  Compression compression = Compression::Zstd;
  // Records of a chunk (uncompressed) after which it is closed.
  std::uint64_t chunk_size = 768 * 1024;
  // How long a chunk may stay open after its first record; zero: no limit.
  std::chrono::nanoseconds chunk_age_limit{0};
  // The clock the age is measured on (a test's own).
  std::chrono::steady_clock::time_point (*clock)() = &std::chrono::steady_clock::now;
  std::string profile;
  std::string library = "kivo_mcap";
};

using MetadataMap = std::map<std::string, std::string>;

// The Statistics record's content.
struct Statistics {
  std::uint64_t message_count = 0;
  std::uint16_t schema_count = 0;
  std::uint32_t channel_count = 0;
  std::uint32_t attachment_count = 0;
  std::uint32_t metadata_count = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::map<std::uint16_t, std::uint64_t> channel_message_counts;
  bool operator==(const Statistics&) const = default;
};

struct Message {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  std::span<const std::uint8_t> data;
};

class Writer {
 public:
  // Writes the magic and the Header record at once.
  static kivo::Result<std::unique_ptr<Writer>, McapError> create(std::unique_ptr<ByteSink> sink, WriterOptions options);
  // The same over a file it creates (or truncates) at `path`, written
  // through FileSink's 8 KiB buffer.
  static kivo::Result<std::unique_ptr<Writer>, McapError> create(const std::filesystem::path& path,
                                                                 WriterOptions options);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  kivo::Result<std::uint16_t, McapError> add_schema(std::string_view name, std::string_view encoding,
                                                    std::span<const std::uint8_t> data);
  kivo::Result<std::uint16_t, McapError> add_channel(std::uint16_t schema_id, std::string_view topic,
                                                     std::string_view message_encoding, const MetadataMap& metadata);
  kivo::Result<kivo::Unit, McapError> write_message(const Message& message);
  // Closes the open chunk once its first record is older than the chunk age
  // limit (nothing when no limit is set).
  kivo::Result<kivo::Unit, McapError> close_chunk_if_due();
  // Closes the open chunk, then writes the record outside chunks.
  kivo::Result<kivo::Unit, McapError> write_metadata(std::string_view name, const MetadataMap& metadata);
  // Closes the open chunk, writes Data End, the summary and the footer, and
  // flushes the sink. Gives the statistics written.
  kivo::Result<Statistics, McapError> finish();
  bool finished() const noexcept;
  // The output has failed (for good: see above).
  bool output_failed() const noexcept;

  // The sink, once finished (for the caller to check or close it).
  std::unique_ptr<ByteSink> take_sink();

  const Statistics& statistics() const noexcept;

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kivo_mcap
